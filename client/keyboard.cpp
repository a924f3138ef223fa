// Key codes to key symbols, text and modifiers. The server passes the
// keyboard's raw events; the layout and the modifier state are the client's
// to keep, here per connection.
#include "keyboard.hpp"

#include <xkbcommon/xkbcommon.h>

#include <cerrno>

#include "drapen/client.h"

namespace drapen::client {
namespace {

// libxkbcommon numbers keys as X does: the Linux code plus 8.
constexpr uint32_t XKB_KEYCODE_OFFSET = 8;

struct ModifierName {
    const char* name;
    uint32_t bit;
};
constexpr ModifierName MODIFIERS[] = {
    {XKB_MOD_NAME_SHIFT, DRAPEN_MOD_SHIFT}, {XKB_MOD_NAME_CAPS, DRAPEN_MOD_CAPS},
    {XKB_MOD_NAME_CTRL, DRAPEN_MOD_CTRL},   {XKB_MOD_NAME_ALT, DRAPEN_MOD_ALT},
    {XKB_MOD_NAME_NUM, DRAPEN_MOD_NUM},     {XKB_MOD_NAME_LOGO, DRAPEN_MOD_LOGO},
    {"Mod5", DRAPEN_MOD_ALTGR},
};

uint32_t modifiers_of(xkb_state* state) {
    uint32_t bits = 0;
    for (const auto& m : MODIFIERS)
        if (xkb_state_mod_name_is_active(state, m.name, XKB_STATE_MODS_EFFECTIVE) > 0) bits |= m.bit;
    return bits;
}

}  // namespace

int keyboard_load(Keyboard& kb, const char* rules, const char* model, const char* layout, const char* variant,
                  const char* options) {
    if (!kb.context) {
        kb.context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        if (!kb.context) return -ENOMEM;
        // Compile errors go nowhere: the result says that it failed.
        xkb_context_set_log_level(kb.context, XKB_LOG_LEVEL_CRITICAL);
    }
    xkb_rule_names names{rules, model, layout, variant, options};
    xkb_keymap* keymap = xkb_keymap_new_from_names(kb.context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return -ENOENT;
    xkb_state* state = xkb_state_new(keymap);
    if (!state) {
        xkb_keymap_unref(keymap);
        return -ENOMEM;
    }
    xkb_state_unref(kb.state);
    xkb_keymap_unref(kb.keymap);
    kb.keymap = keymap;
    kb.state = state;
    return 0;
}

void keyboard_release(Keyboard& kb) {
    xkb_state_unref(kb.state);
    xkb_keymap_unref(kb.keymap);
    xkb_context_unref(kb.context);
    kb = Keyboard{};
}

void keyboard_key(Keyboard& kb, uint32_t code, int32_t value, drapen_event& out) {
    out.keycode = code;
    out.state = value != 0;
    out.repeat = value == 2;
    if (!kb.state) return;  // no layout could be made: the code alone
    xkb_keycode_t key = code + XKB_KEYCODE_OFFSET;
    // The symbol and text of a key are those of the state before it: Shift
    // pressed is Shift_L, and 'A' typed with Shift held is "A".
    out.keysym = xkb_state_key_get_one_sym(kb.state, key);
    if (value != 0) xkb_state_key_get_utf8(kb.state, key, out.text, sizeof out.text);
    // A repeat changes no modifier: the key is down already.
    if (value != 2) xkb_state_update_key(kb.state, key, value ? XKB_KEY_DOWN : XKB_KEY_UP);
    out.modifiers = modifiers_of(kb.state);
}

}  // namespace drapen::client
