// What one connection must look like from the client's side, checked as the
// bytes flow: every byte the server sends is part of a whole, well-formed
// message; each reply answers the next request that has one, in the order
// the requests were written, with the seq, surface id and error the request
// calls for; nothing arrives after a closing error; and the server never
// closes the connection while it still owes a reply, unless the client had
// stopped reading and so let its queue overflow.
//
// The checker follows the client's own stream the way the server frames it,
// so it needs no knowledge of timing: feed it what was written and what was
// read, in any interleaving, and it says what went wrong first. The fuzz
// target and the stress test both use it; it allocates only in its queues.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "wire.hpp"

namespace drapen::check {

// Surface ids are handed out once per server run, whichever client asks.
class IdLedger {
public:
    // False when the id was handed out before.
    bool add(uint32_t id) {
        std::lock_guard lock(mutex_);
        return ids_.insert(id).second;
    }

private:
    std::mutex mutex_;
    std::set<uint32_t> ids_;
};

struct Counts {
    uint64_t requests = 0;     // whole messages written
    uint64_t bad = 0;          // of which the server must refuse or close on
    uint64_t replies = 0;      // replies read and matched
    uint64_t errors = 0;       // of which MSG_ERROR
    uint64_t events = 0;       // MSG_INPUT_EVENT read
    uint64_t surfaces = 0;     // MSG_SURFACE_CREATED read
    uint64_t lost = 0;         // MSG_ERROR lost to a client that did not read
};

class SessionCheck {
    using Bytes = std::span<const unsigned char>;

public:
    SessionCheck(int32_t screen_w, int32_t screen_h, IdLedger* ledger = nullptr)
        : screen_w_(screen_w), screen_h_(screen_h), ledger_(ledger) {}

    // Bytes the client wrote, in order.
    void sent(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        if (!framing_broken_) out_.insert(out_.end(), p, p + n);
        frame_requests();
    }

    // Bytes read from the server. False at the first fault; see why().
    bool received(const void* data, size_t n) {
        if (!why_.empty()) return false;
        const auto* p = static_cast<const unsigned char*>(data);
        in_.insert(in_.end(), p, p + n);
        size_t at = 0;  // the messages read are erased once, at the end
        bool ok = true;
        while (ok && in_.size() - at >= MSG_HEADER_LEN) {
            MsgHeader h;
            std::memcpy(&h, in_.data() + at, sizeof h);
            uint32_t want = length_of(h.op);
            if (want == 0 || h.len != want) return fail("malformed message: op " + hex(h.op) + " len " + num(h.len));
            if (in_.size() - at < want) break;
            ok = message({in_.data() + at, want});
            at += want;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
        return ok;
    }

    // The server closed the connection. `client_ended` tells that the
    // client ended its own stream first (hung up or shut down writing).
    bool closed(bool client_ended) {
        if (!why_.empty()) return false;
        // A dropped queue may end in the part of a message the socket had
        // already taken: no sender can take that back.
        if (!in_.empty() && !may_drop_) return fail("connection closed inside a message (" + num(in_.size()) + " bytes)");
        if (ended_ || may_drop_) return true;
        if (owes_reply()) return fail("connection closed while a reply is owed to " + first_owed());
        if (!client_ended) return fail("connection closed without a cause");
        return true;
    }

    // The server has handled everything the client wrote and the client has
    // read all there is: no reply may be missing.
    bool settled() {
        if (!why_.empty()) return false;
        if (!in_.empty()) return fail("a torn message is left (" + num(in_.size()) + " bytes)");
        if (!ended_ && !may_drop_ && owes_reply()) return fail("no reply to " + first_owed());
        return true;
    }

    // The client ended its own stream: from here on the server may drop it
    // with whatever its queue still holds, and errors that find the queue
    // full are lost, but what does arrive must still come in order.
    void allow_drop() { may_drop_ = true; }

    [[nodiscard]] bool ended() const { return ended_; }
    // A request written so far still waits for its reply.
    [[nodiscard]] bool waiting() const { return !ended_ && owes_reply(); }
    [[nodiscard]] const std::string& why() const { return why_; }
    [[nodiscard]] const Counts& counts() const { return counts_; }
    // The client's surfaces as the requests handled so far leave them.
    [[nodiscard]] const std::set<uint32_t>& alive() const { return alive_; }
    // The latest MSG_INPUT_EVENT read.
    [[nodiscard]] const MsgInputEvent& last_event() const { return last_event_; }
    // MSG_SURFACE_CREATED replies not yet taken, oldest first.
    std::vector<MsgSurfaceCreated> take_created() { return std::exchange(created_, {}); }

private:
    struct Request {
        bool bad_len;
        uint32_t op, len, seq, surface_id, word4, word5;  // word4, word5: the first two payload words
    };
    enum class Expect { nothing, ack, proto_close, version_close, create_short, create, commit };

    static uint32_t length_of(uint32_t op) {
        switch (op) {
            case MSG_HELLO_ACK: return sizeof(MsgHello);
            case MSG_SURFACE_CREATED: return sizeof(MsgSurfaceCreated);
            case MSG_COMMIT_DONE: return sizeof(MsgHeader);
            case MSG_INPUT_EVENT: return sizeof(MsgInputEvent);
            case MSG_ERROR: return sizeof(MsgError);
            default: return 0;
        }
    }

    // The client's stream, cut into messages as the server cuts it. A bad
    // length ends the stream for the server, so framing stops there too.
    void frame_requests() {
        size_t at = 0;  // the requests framed are erased once, at the end
        while (!framing_broken_ && out_.size() - at >= MSG_HEADER_LEN) {
            MsgHeader h;
            std::memcpy(&h, out_.data() + at, sizeof h);
            if (h.len < MSG_HEADER_LEN || h.len > MAX_MSG_LEN) {
                queue_.push_back({true, h.op, h.len, h.seq, h.surface_id, 0, 0});
                framing_broken_ = true;
                out_.clear();
                ++counts_.requests;
                ++counts_.bad;
                return;
            }
            if (out_.size() - at < h.len) break;
            uint32_t w[2] = {0, 0};
            std::memcpy(w, out_.data() + at + MSG_HEADER_LEN, std::min<size_t>(h.len - MSG_HEADER_LEN, sizeof w));
            queue_.push_back({false, h.op, h.len, h.seq, h.surface_id, w[0], w[1]});
            at += h.len;
            ++counts_.requests;
        }
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(at));
    }

    Expect expectation(const Request& r, bool greeted) const {
        if (r.bad_len || (!greeted && r.op != MSG_HELLO)) return Expect::proto_close;
        switch (r.op) {
            case MSG_HELLO:
                return r.len < sizeof(MsgHello) || r.word4 != PROTOCOL_VERSION ? Expect::version_close : Expect::ack;
            case MSG_CREATE_SURFACE: return r.len < sizeof(MsgCreateSurface) ? Expect::create_short : Expect::create;
            case MSG_COMMIT: return Expect::commit;
            default: return Expect::nothing;  // destroy and unknown ops
        }
    }

    // Whether a request written so far still waits for its reply. Only a
    // reply can change the greeting, so the present one holds for them all.
    bool owes_reply() const {
        return std::any_of(queue_.begin(), queue_.end(),
                           [this](const Request& r) { return expectation(r, greeted_) != Expect::nothing; });
    }

    std::string first_owed() const {
        for (const Request& r : queue_)
            if (expectation(r, greeted_) != Expect::nothing)
                return "op " + hex(r.op) + " len " + num(r.len) + " seq " + num(r.seq) + " (" +
                       num(counts_.replies) + " replies before)";
        return "nothing";
    }

    bool message(Bytes msg) {
        MsgHeader h;
        std::memcpy(&h, msg.data(), sizeof h);
        if (ended_) return fail("message after the closing error: op " + hex(h.op));
        if (h.op == MSG_INPUT_EVENT) return event(msg);
        for (;;) {
            if (queue_.empty()) return fail("reply without a request: op " + hex(h.op) + " seq " + num(h.seq));
            Request r = queue_.front();
            Expect e = expectation(r, greeted_);
            if (e == Expect::nothing) {
                if (r.op == MSG_DESTROY_SURFACE) alive_.erase(r.surface_id);
                queue_.pop_front();
                continue;
            }
            if (fits(r, e, msg)) {
                queue_.pop_front();
                return apply(e, msg);
            }
            // A MSG_ERROR the full queue of a client that does not read had
            // no room for is lost; the client stays. A lost success reply
            // drops the client, so nothing may follow it.
            if (!may_drop_ || !may_be_refused(r, e))
                return fail("reply to op " + hex(r.op) + " seq " + num(r.seq) + ": " + got(msg));
            queue_.pop_front();
            ++counts_.lost;
        }
    }

    bool may_be_refused(const Request& r, Expect e) const {
        return e == Expect::create_short || e == Expect::create || (e == Expect::commit && !alive_.count(r.surface_id));
    }

    // Whether msg is a right answer to r; changes nothing.
    bool fits(const Request& r, Expect e, Bytes msg) const {
        MsgHeader h;
        std::memcpy(&h, msg.data(), sizeof h);
        switch (e) {
            case Expect::proto_close: return error_is(msg, r, {EPROTO});
            case Expect::version_close: return error_is(msg, r, {EPROTONOSUPPORT});
            case Expect::ack: {
                MsgHello ack;
                std::memcpy(&ack, msg.data(), std::min(msg.size(), sizeof ack));
                return h.op == MSG_HELLO_ACK && h.seq == r.seq && h.surface_id == 0 &&
                       ack.version == PROTOCOL_VERSION && ack.reserved == 0;
            }
            case Expect::create_short: return error_is(msg, r, {EINVAL});
            case Expect::create: return creates(r, msg);
            case Expect::commit:
                if (alive_.count(r.surface_id) == 0) return error_is(msg, r, {ENOENT});
                return h.op == MSG_COMMIT_DONE && h.seq == 0 && h.surface_id == r.surface_id;
            case Expect::nothing: break;
        }
        return false;
    }

    bool creates(const Request& r, Bytes msg) const {
        uint32_t w = r.word4, hgt = r.word5;
        bool size_ok = w != 0 && hgt != 0 && w <= static_cast<uint32_t>(screen_w_) &&
                       hgt <= static_cast<uint32_t>(screen_h_);
        MsgHeader h;
        std::memcpy(&h, msg.data(), sizeof h);
        if (h.op == MSG_ERROR) {
            // No free slot comes first; a size the screen cannot take is
            // EINVAL; a good one may still fail in the platform's call.
            if (!size_ok) return error_is(msg, r, {EINVAL, ENOSPC});
            MsgError e;
            std::memcpy(&e, msg.data(), sizeof e);
            return error_is(msg, r, {e.error}) && e.error != 0 && e.error != EPROTO &&
                   e.error != EPROTONOSUPPORT && e.error != ENOENT;
        }
        if (!size_ok || h.op != MSG_SURFACE_CREATED) return false;
        MsgSurfaceCreated c;
        std::memcpy(&c, msg.data(), sizeof c);
        return c.hdr.seq == r.seq && c.handle_kind == HANDLE_KIND_SHM && c.width == w && c.height == hgt &&
               c.stride == w * 4 && c.size == w * 4 * hgt && c.hdr.surface_id > last_id_ && c.shmid >= 0;
    }

    // What a reply that fits its request tells about the session.
    bool apply(Expect e, Bytes msg) {
        MsgHeader h;
        std::memcpy(&h, msg.data(), sizeof h);
        ++counts_.replies;
        if (h.op == MSG_ERROR) ++counts_.errors;
        if (e == Expect::proto_close || e == Expect::version_close) ended_ = true;
        if (e == Expect::ack) greeted_ = true;
        if (h.op != MSG_SURFACE_CREATED) return true;
        MsgSurfaceCreated c;
        std::memcpy(&c, msg.data(), sizeof c);
        if (ledger_ && !ledger_->add(c.hdr.surface_id))
            return fail("surface id " + num(c.hdr.surface_id) + " given twice");
        last_id_ = c.hdr.surface_id;
        alive_.insert(c.hdr.surface_id);
        ever_.insert(c.hdr.surface_id);
        created_.push_back(c);
        ++counts_.surfaces;
        return true;
    }

    bool event(Bytes msg) {
        MsgInputEvent& ev = last_event_;
        std::memcpy(&ev, msg.data(), sizeof ev);
        ++counts_.events;
        if (ev.hdr.seq != 0 || ev.type < 1 || ev.type > 3 || ev.code > 0xFFFF)
            return fail("malformed input event: seq " + num(ev.hdr.seq) + " type " + num(ev.type));
        // The focus may have been destroyed since, but it was this client's.
        if (ever_.count(ev.hdr.surface_id) == 0)
            return fail("input event for surface " + num(ev.hdr.surface_id) + ", not one of this client's");
        if (ev.x < 0 || ev.x >= screen_w_ || ev.y < 0 || ev.y >= screen_h_)
            return fail("input event with the pointer off the screen: " + num(ev.x) + "," + num(ev.y));
        return true;
    }

    static bool error_is(Bytes msg, const Request& r, std::initializer_list<uint32_t> errs) {
        if (msg.size() != sizeof(MsgError)) return false;
        MsgError e;
        std::memcpy(&e, msg.data(), sizeof e);
        if (e.hdr.op != MSG_ERROR || e.hdr.seq != r.seq || e.hdr.surface_id != 0 || e.reserved != 0) return false;
        for (uint32_t want : errs)
            if (e.error == want) return true;
        return false;
    }

    static std::string got(Bytes msg) {
        std::ostringstream s;
        s << "got";
        for (size_t i = 0; i + 4 <= msg.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, msg.data() + i, 4);
            s << ' ' << w;
        }
        return s.str();
    }

    template <class T>
    static std::string num(T v) {
        return std::to_string(v);
    }
    static std::string hex(uint32_t v) {
        std::ostringstream s;
        s << "0x" << std::hex << v;
        return s.str();
    }

    bool fail(const std::string& why) {
        if (why_.empty()) why_ = why;
        return false;
    }

    int32_t screen_w_, screen_h_;
    IdLedger* ledger_;
    std::vector<unsigned char> out_, in_;
    std::deque<Request> queue_;
    bool framing_broken_ = false;
    bool greeted_ = false;
    bool ended_ = false;
    bool may_drop_ = false;
    uint32_t last_id_ = 0;
    std::set<uint32_t> alive_, ever_;
    std::vector<MsgSurfaceCreated> created_;
    MsgInputEvent last_event_{};
    Counts counts_;
    std::string why_;
};

}  // namespace drapen::check
