// The virtual terminal beneath the screen. While the server runs it holds
// the terminal in graphics mode, so the kernel's text console neither draws
// over the picture nor blanks it, with the terminal's keyboard off, so keys
// meant for a client never reach the terminal's reader, and with switching
// under its control, so it stops drawing while another terminal is shown.
// It gives the terminal back, in text mode with a working keyboard, at
// every end it lives to see: the frame limit, Escape, die() and the
// terminating signals, all of which end through end_server (end.cpp).
//
// Where the server has no virtual terminal (over ssh, on a serial line, on
// the test suite's virtual display) none of this happens and nothing is
// printed.
#pragma once

#include <cstdint>

namespace drapen {

// The calls the console handling makes on terminals, so that a test can
// stand in for the kernel. Each returns what the system call returns and
// sets errno the same way; pointer arguments of ioctl travel as integers.
struct ConsoleSystem {
    int (*open)(const char* path);  // read-write, never as controlling terminal
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, uintptr_t arg);
    int (*lock)(int fd);  // an exclusive lock, without waiting for it
};

extern const ConsoleSystem SYSTEM_CONSOLE;

enum class Takeover {
    none,     // no virtual terminal to take
    taken,    // held until give_back_terminal
    refused,  // found but not taken; one line said so on standard error
};

// Finds the terminal (the controlling terminal when it is a virtual
// terminal, else the one in the foreground through /dev/tty0) and takes it,
// unless another live process holds it (another server, or a program that
// holds its switching): then one line says so and it is left alone.
// With `keyboard` false (no input device opened) the terminal's keyboard is
// left working, so the server can still be stopped from it.
[[nodiscard]] Takeover take_terminal(const ConsoleSystem& sys, bool keyboard);

// Text mode, a working keyboard, switching back to the kernel and the
// terminal's queued input discarded. Does nothing when nothing is held, so
// every end may call it.
void give_back_terminal();

// Whether another terminal is shown: the framebuffer must not be written
// and input must not be acted on.
[[nodiscard]] bool console_away();

// The kernel asks to switch away: stop drawing, then allow it.
void console_release();

// The kernel says the terminal is shown again; true when it is, and the
// whole screen must be repainted.
[[nodiscard]] bool console_acquire();

// Follows Ctrl and Alt on the input devices and, on Ctrl+Alt+F1 to F12,
// asks the kernel to show that terminal, as the terminal's own keyboard
// would if it were on. Every key event comes here, also while away, so
// that a modifier released meanwhile is not taken as held.
void console_key(uint16_t code, int32_t value);

// take_terminal on the real system, with the signals it brings: the two
// that the kernel sends around a switch, and the terminating signals, which
// are reported so that the server ends the one way every end goes, and
// then as the signal would have ended it. Nothing about signals changes
// when no terminal is taken.
void take_console(bool keyboard);

// The descriptor that reports those signals; -1 when nothing is held.
[[nodiscard]] int console_fd();

// What console_fd() reported: the whole screen must be repainted (the
// terminal is shown again), or a terminating signal came (its number; the
// signals after it are left unread).
struct ConsoleNews {
    bool repaint = false;
    int ending_signal = 0;
};

// Handles what console_fd() reports.
[[nodiscard]] ConsoleNews handle_console();

}  // namespace drapen
