// What the window's keys and buttons are on the server's input devices:
// SDL's scancodes (positions on a USB keyboard) and mouse buttons turned
// into the Linux input codes a real keyboard and mouse would send.
#pragma once

#include <cstdint>

#include <SDL2/SDL_scancode.h>

namespace drapen::window {

// The KEY_ code of a scancode, or 0 (KEY_RESERVED) for a key that Linux
// keyboards do not have.
[[nodiscard]] uint16_t linux_key(SDL_Scancode scancode);

// The BTN_ code of an SDL mouse button (SDL_BUTTON_LEFT ...), or 0.
[[nodiscard]] uint16_t linux_button(uint8_t sdl_button);

}  // namespace drapen::window
