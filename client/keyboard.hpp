// The keyboard's layout and state: Linux key codes in, key symbols, UTF-8
// text and modifiers out, through libxkbcommon.
#pragma once

#include <cstdint>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;
struct drapen_event;

namespace drapen::client {

struct Keyboard {
    xkb_context* context = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
};

// Compiles the keymap of these names (NULL fields take libxkbcommon's
// defaults, which follow XKB_DEFAULT_*) and starts a fresh state. Returns 0
// or -ENOENT / -ENOMEM; the keyboard is unchanged on failure.
[[nodiscard]] int keyboard_load(Keyboard& kb, const char* rules, const char* model, const char* layout,
                                const char* variant, const char* options);
void keyboard_release(Keyboard& kb);
// Fills the key fields of `out` for a key event of value 0 (release),
// 1 (press) or 2 (repeat), and updates the state. Without a keymap only
// the code, state and repeat are filled.
void keyboard_key(Keyboard& kb, uint32_t code, int32_t value, drapen_event& out);

}  // namespace drapen::client
