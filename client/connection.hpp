// The connection object and everything the library keeps in it: the socket,
// bytes read but not yet decoded, the requests awaiting replies, the queued
// events, the surfaces, the pointer's and the keyboard's state. Nothing of
// the library lives outside it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "drapen/client.h"
#include "keyboard.hpp"
#include "wire.hpp"

#define DRAPEN_API extern "C" __attribute__((visibility("default")))

namespace drapen::client {

// A first-in first-out queue that grows as needed. Plain bytes only (it
// copies with memcpy); allocation is malloc's, so the library needs no C++
// runtime and a full queue is -ENOMEM, never an exception.
template <class T>
struct Queue {
    T* items = nullptr;
    uint32_t capacity = 0, head = 0, count = 0;

    // Makes room for `more` further items; false when memory runs out.
    [[nodiscard]] bool reserve(uint32_t more) {
        if (count + more <= capacity) return true;
        uint32_t grown = capacity ? capacity * 2 : 64;
        while (grown < count + more) grown *= 2;
        auto* fresh = static_cast<T*>(std::malloc(sizeof(T) * grown));
        if (!fresh) return false;
        for (uint32_t i = 0; i < count; ++i) std::memcpy(&fresh[i], &items[(head + i) % capacity], sizeof(T));
        std::free(items);
        items = fresh;
        capacity = grown;
        head = 0;
        return true;
    }
    [[nodiscard]] bool push(const T& item) {
        if (!reserve(1)) return false;
        std::memcpy(&items[(head + count) % capacity], &item, sizeof(T));
        ++count;
        return true;
    }
    [[nodiscard]] bool pop(T& out) {
        if (count == 0) return false;
        std::memcpy(&out, &items[head], sizeof(T));
        head = (head + 1) % capacity;
        --count;
        return true;
    }
    [[nodiscard]] T* front() { return count ? &items[head] : nullptr; }
    void release() {
        std::free(items);
        *this = Queue{};
    }
};

// A request the server has yet to answer. Replies come in the order of the
// requests, so the oldest pending one is what the next reply answers.
struct Pending {
    uint32_t op;  // the request's op
    uint32_t seq;
    uint32_t surface_id;
    bool nowait;  // its answer becomes an event instead of a caller's result
};

// A surface as the library keeps it: the record the caller sees first.
struct Surface {
    drapen_surface pub;
    Surface* next;
};

// The longest reply the library waits for.
inline constexpr size_t MAX_REPLY_LEN = sizeof(MsgSurfaceCreated);
// Enough for everything the server keeps queued for a client, and a message.
inline constexpr size_t IN_BUFFER_LEN = 8192 + MAX_MSG_LEN;

}  // namespace drapen::client

struct drapen_connection {
    int fd = -1;
    pid_t peer_pid = 0;
    uint32_t next_seq = 1;
    int broken = 0;  // once nonzero, the negative error every later call returns

    unsigned char in[drapen::client::IN_BUFFER_LEN];
    size_t in_len = 0;

    drapen::client::Queue<drapen::client::Pending> pending;
    // The answer to the request a caller waits for, once it has arrived.
    unsigned char reply[drapen::client::MAX_REPLY_LEN];
    bool have_reply = false;

    drapen::client::Queue<drapen_event> events;
    drapen::client::Surface* surfaces = nullptr;

    uint32_t pointer_inside = 0;  // the surface the pointer is on, 0 for none
    bool touching = false;
    bool touch_down_due = false;  // BTN_TOUCH came; its position may follow
    drapen_event touch_down{};

    drapen::client::Keyboard keyboard;
};

namespace drapen::client {

// Reading and waiting (connection.cpp).
[[nodiscard]] int send_request(drapen_connection* c, const void* msg, size_t len, Pending pending);
// Waits for the answer to the request the caller just sent, queuing the
// events and nowait answers ahead of it, and leaves it in c->reply. Returns
// 0 for `expected_op`, the server's error as a negative number, -EPROTO for
// another answer, or the error of the connection.
[[nodiscard]] int wait_reply(drapen_connection* c, uint32_t expected_op);

// MSG_HELLO and its MSG_HELLO_ACK. The server answers it in a pass after
// the one that handled the request before, so once it returns that pass's
// repaint is over too.
[[nodiscard]] int greet(drapen_connection* c);

// Decoding input (events.cpp): turns one MSG_INPUT_EVENT into queued events.
// Returns false, having queued nothing, when memory runs out.
[[nodiscard]] bool decode_input(drapen_connection* c, const MsgInputEvent& ev);
// Queues a touch down still waiting for its position (end of a read).
[[nodiscard]] bool flush_touch(drapen_connection* c);
[[nodiscard]] Surface* find_surface(drapen_connection* c, uint32_t id);

}  // namespace drapen::client
