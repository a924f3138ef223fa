// What a request handler is given and what it gives back: one whole message,
// and an outcome that says whether the screen changed and what the reply is.
// Handlers never send; the session sends every reply, so what a reply that
// cannot be sent means is decided in one place (clients.cpp).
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

// The answer to one request, as bytes ready to send. A success reply that
// cannot be sent costs the client its connection; an error that cannot be
// sent is lost, and the session goes on as if it had been.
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

// What handling a request did: the screen must be repainted, and the reply
// to send, if any.
struct [[nodiscard]] Outcome {
    bool changed = false;
    Reply reply;
};

}  // namespace drapen
