// Client sessions and request dispatch; see clients.hpp.
#include "clients.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include "log.hpp"
#include "requests.hpp"
#include "surfaces.hpp"

namespace drapen {

std::array<Client, MAX_CLIENTS> clients;

namespace {

// The slot of a client the session is handed: the loop, the input and the
// surface table only know slots of the table.
Client& slot_of(int slot) {
    assert(slot >= 0 && slot < MAX_CLIENTS);
    return clients[static_cast<size_t>(slot)];
}

// A session as it starts: not greeted, nothing gathered. The queue and the
// closing flag belong to the connection and outlive a refused session.
void clear_session(Client& c) {
    c.greeted = 0;
    c.gathered_len = 0;
    c.held = {};
}

// The slot holding this connection, or free when fd is -1.
void set_connection(Client& c, int fd) {
    c.fd = fd;
    clear_session(c);
    c.queue_len = 0;
    c.closing = false;
}

// One non-blocking transfer, retried after a signal: the bytes moved, 0 when
// the socket has nothing to give or no room to take now, -1 when the stream
// ended or the connection failed.
template <class Call>
ssize_t transfer(Call call) {
    for (;;) {
        ssize_t r = call();
        if (r > 0) return r;
        if (r < 0 && errno == EINTR) continue;
        return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
    }
}

ssize_t recv_now(int fd, void* buf, size_t n) {
    return transfer([&] { return ::recv(fd, buf, n, MSG_DONTWAIT); });
}

ssize_t send_now(int fd, const void* msg, size_t n) {
    return transfer([&] { return ::send(fd, msg, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

enum class Gather { partial, whole, bad_len, failed };

MsgHeader gathered_header(const Client& c) { return decode<MsgHeader>(Message(c.gathered.data(), c.gathered_len)); }

// What the bytes at the front of the buffer make: the length is judged as
// soon as the header is whole, without waiting for the payload.
Gather front_message(const Client& c) {
    if (c.gathered_len < MSG_HEADER_LEN) return Gather::partial;
    uint32_t len = gathered_header(c).len;
    if (len < MSG_HEADER_LEN || len > MAX_MSG_LEN) return Gather::bad_len;
    return c.gathered_len >= len ? Gather::whole : Gather::partial;
}

// Continues this client's messages with one read of what the socket holds,
// as far as the buffer has room, unless a whole message waits already. A
// message is never longer than the buffer, so a partial one always leaves
// room for the rest of it.
Gather gather(Client& c) {
    Gather got = front_message(c);
    if (got != Gather::partial) return got;
    ssize_t r = recv_now(c.fd, c.gathered.data() + c.gathered_len, c.gathered.size() - c.gathered_len);
    if (r < 0) return Gather::failed;
    c.gathered_len += static_cast<uint32_t>(r);
    return front_message(c);
}

// Takes the message at the front out of the buffer; what came behind it
// moves up.
void consume(Client& c, uint32_t len) {
    std::memmove(c.gathered.data(), c.gathered.data() + len, c.gathered_len - len);
    c.gathered_len -= len;
}

// Ends the session of a client that was just sent (or failed to be sent)
// the error that says why: dropped at once when nothing waits in its queue,
// else, when the error waits there, once the queue is out (flush_client)
// or the peer is gone (serve_client). Until then nothing of the client is
// read or shown, and its surfaces are released.
void close_session(int slot) {
    Client& c = slot_of(slot);
    if (c.queue_len == 0) {
        drop_client(slot);
        return;
    }
    release_surfaces_of(slot);
    clear_session(c);
    c.closing = true;
}

// A closing client's input is read and thrown away, so that its hang-up is
// seen and poll does not report the same bytes again. One read per pass, like
// one message per pass: a client that keeps writing cannot hold the loop.
void discard_input(int slot) {
    Client& c = slot_of(slot);
    if (recv_now(c.fd, c.gathered.data(), c.gathered.size()) < 0) drop_client(slot);
}

Outcome handle_hello(Message msg) {
    auto hello = decode<MsgHello>(msg);
    if (hello.hdr.len < sizeof(MsgHello) || hello.version != PROTOCOL_VERSION)
        return {.reply = Reply::refusal(hello.hdr.seq, EPROTONOSUPPORT), .then = Then::close};
    MsgHello ack{{MSG_HELLO_ACK, sizeof ack, hello.hdr.seq, 0}, PROTOCOL_VERSION, 0};
    return {.reply = Reply::ok(ack), .then = Then::greeted};
}

Outcome dispatch(int slot, const MsgHeader& hdr, Message msg) {
    switch (hdr.op) {
        case MSG_HELLO: return handle_hello(msg);
        case MSG_CREATE_SURFACE: return create_surface(slot, msg);
        case MSG_COMMIT: return commit_surface(slot, msg);
        case MSG_DESTROY_SURFACE: return destroy_surface(slot, msg);
        default: return {};  // unknown ops, server-to-client ones included, are ignored
    }
}

// Sends a reply. False when it was a success reply and could not be sent:
// the client then holds something it was never told of, or waits for an
// answer that never comes, and is dropped. A lost error changes nothing.
bool send_answer(int slot, const Reply& reply) {
    if (reply.kind == Reply::none) return true;
    return send_reply(slot, reply.bytes.data(), reply.len) || reply.kind == Reply::error;
}

// Sends the reply of a request, or holds it for after the repaint, and does
// what follows from the request once the client has been told.
void settle(int slot, const Outcome& outcome) {
    Client& c = slot_of(slot);
    if (outcome.then == Then::after_repaint) {
        c.held = outcome.reply;
        return;
    }
    bool sent = send_answer(slot, outcome.reply);
    if (outcome.then == Then::close) return close_session(slot);
    if (!sent) return drop_client(slot);
    if (outcome.then == Then::greeted) {
        c.greeted = 1;
        log_line("client %d speaks v%u\n", slot, PROTOCOL_VERSION);
    }
    if (outcome.then == Then::announce) announce_surface(outcome.surface_id);
}

bool send_message(int slot, const void* msg, size_t n, size_t limit) {
    Client& c = slot_of(slot);
    assert(c.fd >= 0);  // replies and events go only to connected clients
    if (c.queue_len + n > limit) return false;
    size_t sent = 0;
    if (c.queue_len == 0) {  // nothing ahead of it: straight to the socket
        ssize_t w = send_now(c.fd, msg, n);
        if (w < 0) return false;
        sent = static_cast<size_t>(w);
    }
    std::memcpy(c.queue.data() + c.queue_len, static_cast<const unsigned char*>(msg) + sent, n - sent);
    c.queue_len += n - sent;
    return true;
}

}  // namespace

void reset_clients() {
    for (Client& c : clients) set_connection(c, -1);
}

int admit_client(int fd) {
    for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
        Client& c = clients[slot];
        if (c.fd >= 0) continue;
        set_connection(c, fd);
        log_line("client %d connected\n", slot);
        return slot;
    }
    ::close(fd);
    return -1;
}

bool room_for_reply(const Client& c) { return c.queue_len + MAX_REPLY_LEN <= OUT_QUEUE_LEN; }

bool serve_client(int slot) {
    Client& c = slot_of(slot);
    if (c.closing) {
        discard_input(slot);
        return false;
    }
    if (!room_for_reply(c)) return false;  // a hang-up alone: the flush finds it
    Gather got = gather(c);
    if (got == Gather::partial) return false;
    if (got == Gather::failed) {
        drop_client(slot);
        return false;
    }
    MsgHeader hdr = gathered_header(c);
    if (got == Gather::bad_len || (!c.greeted && hdr.op != MSG_HELLO)) {
        settle(slot, {.reply = Reply::refusal(hdr.seq, EPROTO), .then = Then::close});
        return false;
    }
    Outcome outcome = dispatch(slot, hdr, Message(c.gathered.data(), hdr.len));
    consume(c, hdr.len);
    settle(slot, outcome);
    return outcome.changed;
}

bool message_waiting(const Client& c) {
    return c.fd >= 0 && !c.closing && room_for_reply(c) && front_message(c) != Gather::partial;
}

void flush_client(int slot) {
    Client& c = slot_of(slot);
    if (c.queue_len == 0) return;
    ssize_t w = send_now(c.fd, c.queue.data(), c.queue_len);
    if (w < 0) {
        drop_client(slot);
        return;
    }
    auto sent = static_cast<size_t>(w);
    std::memmove(c.queue.data(), c.queue.data() + sent, c.queue_len - sent);
    c.queue_len -= sent;
    if (c.closing && c.queue_len == 0) drop_client(slot);
}

void drop_client(int slot) {
    Client& c = slot_of(slot);
    if (c.fd < 0) return;
    release_surfaces_of(slot);
    ::close(c.fd);
    set_connection(c, -1);
    log_line("client %d gone\n", slot);
}

void send_held_replies() {
    for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
        Client& c = clients[slot];
        if (c.held.kind == Reply::none) continue;
        Reply reply = c.held;
        c.held = {};
        if (!send_answer(slot, reply)) drop_client(slot);
    }
}

bool send_reply(int slot, const void* msg, size_t n) { return send_message(slot, msg, n, OUT_QUEUE_LEN); }

bool send_event(int slot, const void* msg, size_t n) { return send_message(slot, msg, n, EVENT_QUEUE_LEVEL); }

}  // namespace drapen
