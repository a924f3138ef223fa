// What a request handler is given and what it gives back: one whole message,
// and an outcome that says whether the screen changed, what the reply is and
// what follows from it. Handlers never send and never touch the session;
// the session sends every reply one way and acts on what follows, so what a
// reply that cannot be sent means is decided in one place (clients.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "wire.hpp"

namespace drapen {

using Message = std::span<const unsigned char>;  // one whole message, header first

// The leading fields of a message as a wire record; fields the message is
// too short to hold read as zero.
template <class T>
[[nodiscard]] T decode(Message msg) {
    T out{};
    std::memcpy(&out, msg.data(), std::min(sizeof out, msg.size()));
    return out;
}

// The longest message the server sends in answer to a request.
inline constexpr uint32_t MAX_REPLY_LEN = sizeof(MsgSurfaceCreated);
static_assert(sizeof(MsgHello) <= MAX_REPLY_LEN && sizeof(MsgError) <= MAX_REPLY_LEN);

// The answer to one request, as bytes ready to send. A request is read only
// while the client's queue can take its reply, so a reply fails to go out
// only on a connection that has failed: a success reply then costs the
// client its connection, while a lost error changes nothing.
struct Reply {
    enum Kind : uint8_t { none, success, error };
    Kind kind = none;
    uint32_t len = 0;
    std::array<unsigned char, MAX_REPLY_LEN> bytes{};

    template <class T>
    static Reply of(Kind kind, const T& msg) {
        static_assert(sizeof(T) <= MAX_REPLY_LEN);
        Reply r{kind, sizeof msg};
        std::memcpy(r.bytes.data(), &msg, sizeof msg);
        return r;
    }
    template <class T>
    static Reply ok(const T& msg) { return of(success, msg); }
    static Reply refusal(uint32_t seq, uint32_t error) { return of(Reply::error, make_error(seq, error)); }
};

// What follows from a request besides its reply.
enum class Then : uint8_t {
    carry_on,       // nothing more
    greeted,        // the greeting holds from now on
    announce,       // a surface was made (Outcome::surface_id): its log line once its creator is told
    close,          // the session ends; the reply is the error that says why
    after_repaint,  // the reply leaves after this pass's repaint, once the pixels are on the screen
};

// What handling a request did: the screen must be repainted, the reply to
// send, if any, and what follows.
struct [[nodiscard]] Outcome {
    bool changed = false;
    Reply reply;
    Then then = Then::carry_on;
    uint32_t surface_id = 0;  // for Then::announce
};

}  // namespace drapen
