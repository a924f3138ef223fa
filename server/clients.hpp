// Client sessions: the table of client slots, gathering each client's
// messages, dispatching them, and every byte the server sends.
//
// Connections are non-blocking and every slot has fixed buffers, so the loop
// never waits on one client: a message is gathered across passes until it is
// whole, and output the socket cannot take at once waits, whole, in the
// slot's bounded queue until poll reports the socket writable. A read takes
// what the socket holds, as far as the buffer has room: one call usually
// brings a whole message, and what came behind it waits in the buffer for
// the next passes, which serve it without waiting for poll.
//
// A client that broke the framing or the greeting is owed its MSG_ERROR
// before the close. When that error has to wait in the queue, the client is
// let go at once (surfaces released, nothing more read from it) but its
// connection lingers until the queue is out or the peer hangs up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "requests.hpp"
#include "wire.hpp"

namespace drapen {

inline constexpr int MAX_CLIENTS = 16;

// Output queue per client. Input events may fill it only up to
// EVENT_QUEUE_LEVEL; the rest is kept for replies, so a client that is slow
// to read loses events, and never a reply or its connection.
inline constexpr size_t OUT_QUEUE_LEN = 8192;
inline constexpr size_t EVENT_QUEUE_LEVEL = 4096;

// The table starts zeroed, so it takes no room in the program file;
// reset_clients marks every slot free before anything else runs.
struct Client {
    int fd = 0;  // -1: the slot is free
    int greeted = 0;
    // Bytes read and not yet served: the message being gathered (header
    // first, then len - 16 payload bytes), and whatever came behind it.
    std::array<unsigned char, MAX_MSG_LEN> gathered{};
    uint32_t gathered_len = 0;
    // Bytes accepted for sending that the socket has not taken yet; always
    // a tail of whole messages, so the stream never carries a torn one.
    std::array<unsigned char, OUT_QUEUE_LEN> queue{};
    size_t queue_len = 0;
    // Let go after a closing error; only the rest of the queue goes out.
    bool closing = false;
    // A reply that leaves after the pass's repaint (send_held_replies).
    Reply held{};
};

extern std::array<Client, MAX_CLIENTS> clients;

// Frees every slot; called once at start-up.
void reset_clients();

// Takes the lowest free slot for a new connection, or closes it when all
// are taken. Returns the slot, or -1.
int admit_client(int fd);

// Whether the client's queue could take the largest reply. Its next
// request is read only then: a client that sends ahead of reading is
// thereby held back, never dropped, and every request of it is answered in
// order. (A closing client's input is read regardless, to be thrown away.)
[[nodiscard]] bool room_for_reply(const Client& c);

// Handles at most one whole message of this client, or drops it.
// True when the screen must be repainted.
[[nodiscard]] bool serve_client(int slot);

// Whether serve_client has a message of this client to act on without
// reading: one read already brought it. Poll cannot report it.
[[nodiscard]] bool message_waiting(const Client& c);

// Sends what the queue holds as far as the socket takes it; drops the client
// when the connection has failed, or when a closing client's queue is out.
void flush_client(int slot);

// Releases the client's surfaces, closes the connection and frees the slot.
void drop_client(int slot);

// Sends the replies that wait for the repaint (MSG_COMMIT_DONE), in slot
// order, after the pass's repaint or, in a pass that repaints nothing, at
// its end. A client that served a request in the pass receives nothing else
// before them, so the order of its replies and events is as if each had
// been sent at once.
void send_held_replies();

// Sends one whole message or nothing. A reply may use the whole queue, an
// event only up to EVENT_QUEUE_LEVEL. False when it was not accepted.
[[nodiscard]] bool send_reply(int slot, const void* msg, size_t n);
[[nodiscard]] bool send_event(int slot, const void* msg, size_t n);

}  // namespace drapen
