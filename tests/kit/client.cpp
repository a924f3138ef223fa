// The raw protocol peer, shared pixels and the segment list; see client.hpp.
#include "client.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

namespace drapen::testkit {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Copies at most sizeof h bytes, so a message shorter than a header leaves the remaining fields
// zero instead of reading past its end.
MsgHeader header_of(const std::vector<uint8_t>& msg) {
    MsgHeader h{};
    std::memcpy(&h, msg.data(), std::min(msg.size(), sizeof h));
    return h;
}

std::optional<Client> Client::connect(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return Client(fd);
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
// The sync counter moves along too, so numbers already used on this connection do not come round
// again.
Client::Client(Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), next_sync_seq_(other.next_sync_seq_),
      events_(std::move(other.events_)) {}

Client& Client::operator=(Client&& other) noexcept {
    // Without this check a self-move would close the connection it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        next_sync_seq_ = other.next_sync_seq_;
        events_ = std::move(other.events_);
    }
    return *this;
}

Client::~Client() { close(); }

// Setting fd_ to -1 lets the destructor run after an explicit close without closing a descriptor
// number the kernel may have handed out again.
void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Client::send(std::span<const uint8_t> bytes) { return write_all(fd_, bytes.data(), bytes.size()); }

bool Client::read_exact(void* buf, size_t n, Timeout timeout) {
    if (fd_ < 0) return false;
    auto deadline = Clock::now() + timeout;
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        // The deadline is fixed once, so a peer that trickles bytes cannot stretch the time-out.
        // With FOREVER the wait is skipped and read() itself blocks.
        if (timeout != FOREVER && !wait_readable(fd_, left_until(deadline))) return false;
        ssize_t r = ::read(fd_, p, n);
        if (r < 0 && errno == EINTR) continue;
        // Zero is the end of the stream. Bytes read before a failure are gone from the socket, so
        // the next read may begin in the middle of a message.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

std::optional<std::vector<uint8_t>> Client::read_msg(Timeout timeout) {
    auto deadline = Clock::now() + timeout;
    std::vector<uint8_t> msg(MSG_HEADER_LEN);
    if (!read_exact(msg.data(), msg.size(), timeout)) return std::nullopt;
    uint32_t len = header_of(msg).len;
    // The check comes before len is used: a len of 8 would make len - 16 wrap round to 4294967288,
    // and a huge one would size the buffer.
    if (len < MSG_HEADER_LEN || len > MAX_MSG_LEN) return std::nullopt;
    msg.resize(len);
    // For a len of 40 this reads the 24 bytes after the header, within what is left of the same
    // deadline. For a len of 16 it asks for zero bytes and succeeds at once.
    if (!read_exact(msg.data() + MSG_HEADER_LEN, len - MSG_HEADER_LEN,
                    timeout == FOREVER ? FOREVER : left_until(deadline)))
        return std::nullopt;
    return msg;
}

bool Client::wait_closed(Timeout timeout) {
    if (fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    uint8_t byte;
    // poll() reports both data and a close as readable, and only the read tells them apart. If a
    // byte does arrive it is consumed and the answer is false.
    ssize_t r = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

ssize_t Client::read_some(std::span<uint8_t> buf, Timeout timeout) {
    if (fd_ < 0) return -1;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (!wait_readable(fd_, left_until(deadline))) return -1;
        // MSG_DONTWAIT keeps a false wake-up from blocking past the deadline; EAGAIN then goes
        // round to wait for the time that remains.
        ssize_t r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r >= 0) return r;
        if (errno != EINTR && errno != EAGAIN) return 0;  // a reset, or worse: the connection is over
    }
}

ssize_t Client::send_some(std::span<const uint8_t> bytes, bool wait) {
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error, where SIGPIPE would by
        // default end the whole test process.
        ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EAGAIN) return 0;
        return w;
    }
}

std::optional<size_t> Client::drain_to_eof(Timeout timeout) {
    auto deadline = Clock::now() + timeout;
    size_t total = 0;
    uint8_t buf[256];
    for (;;) {
        ssize_t r = read_some(buf, left_until(deadline));
        if (r < 0) return std::nullopt;
        if (r == 0) return total;
        total += static_cast<size_t>(r);
    }
}

void Client::stop_reading() { ::shutdown(fd_, SHUT_RD); }

bool Client::sync(Timeout timeout) {
    auto deadline = Clock::now() + timeout;
    // The ack must carry this number, so an ack still queued for a hello the test sent itself
    // under another number makes the call return false.
    uint32_t seq = next_sync_seq_++;
    if (!send_msg(make_hello(seq))) return false;
    for (;;) {
        auto msg = read_msg(left_until(deadline));
        if (!msg) return false;
        MsgHeader h = header_of(*msg);
        // Both the size and the op must match, since decode() looks at the length alone. The first
        // message that is not an input event ends the loop, whatever it is.
        if (auto ev = decode<MsgInputEvent>(*msg); ev && h.op == MSG_INPUT_EVENT) {
            events_.push_back(*ev);
            continue;
        }
        return h.op == MSG_HELLO_ACK && h.seq == seq && msg->size() == sizeof(MsgHello);
    }
}

std::optional<MsgSurfaceCreated> Client::create_surface(uint32_t seq, uint32_t width, uint32_t height, int32_t x,
                                                        int32_t y, Timeout timeout) {
    if (!send_msg(make_create(seq, width, height, x, y))) return std::nullopt;
    // Exactly one message is read, so an input event queued ahead of the reply makes this fail; a
    // sync() beforehand moves such events into events().
    auto msg = read_msg(timeout);
    auto created = msg ? decode<MsgSurfaceCreated>(*msg) : std::nullopt;
    if (!created || created->hdr.op != MSG_SURFACE_CREATED) return std::nullopt;
    return created;
}

bool Client::commit_surface(uint32_t seq, uint32_t surface_id, Timeout timeout) {
    if (!send_msg(make_commit(seq, surface_id))) return false;
    auto msg = read_msg(timeout);
    auto done = msg ? decode<MsgHeader>(*msg) : std::nullopt;
    // The done message carries seq 0 and not the commit's own number, so the surface id is what
    // ties it to the request.
    return done && done->op == MSG_COMMIT_DONE && done->seq == 0 && done->surface_id == surface_id;
}

std::optional<SharedSurface> SharedSurface::attach(const MsgSurfaceCreated& created) {
    void* base = ::shmat(created.shmid, nullptr, 0);
    // shmat() reports failure as the address -1, not as null.
    if (base == reinterpret_cast<void*>(-1)) return std::nullopt;
    return SharedSurface(static_cast<uint8_t*>(base), created.width, created.height, created.stride);
}

// The null left behind keeps the moved-from object from detaching the segment a second time.
SharedSurface::SharedSurface(SharedSurface&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), width_(other.width_), height_(other.height_),
      stride_(other.stride_) {}

SharedSurface::~SharedSurface() {
    if (base_) ::shmdt(base_);
}

uint32_t SharedSurface::get(uint32_t x, uint32_t y) const {
    uint32_t v;
    // Rows are stride_ bytes apart and pixels 4: with a stride of 1280, pixel (2, 3) is at 3 *
    // 1280 + 2 * 4 = 3848. Widening to size_t first avoids 32-bit overflow. Nothing checks the
    // range, so the caller keeps x and y inside the surface.
    std::memcpy(&v, base_ + size_t{y} * stride_ + size_t{x} * 4, 4);
    return v;
}

void SharedSurface::set(uint32_t x, uint32_t y, uint32_t colour) {
    std::memcpy(base_ + size_t{y} * stride_ + size_t{x} * 4, &colour, 4);
}

void SharedSurface::fill(uint32_t colour) {
    // Going by width_ and not by stride_ leaves the padding at the end of a row, if there is any,
    // as it was.
    for (uint32_t y = 0; y < height_; ++y)
        for (uint32_t x = 0; x < width_; ++x) set(x, y, colour);
}

std::vector<ShmSegment> shm_segments(pid_t creator) {
    std::vector<ShmSegment> out;
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        ShmSegment s{};
        // The permissions are printed in octal, so 600 must be read as 384; std::dec then restores
        // the base for the sizes and process ids. A line that does not parse is skipped, and if
        // the file cannot be opened the list is empty.
        if (fields >> s.key >> s.shmid >> std::oct >> s.perms >> std::dec >> s.size >> s.cpid >> s.lpid >>
            s.nattch && s.cpid == creator)
            out.push_back(s);
    }
    return out;
}

Fd listen_on_socket_path(uid_t owner, int backlog) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::unlink(SOCKET_PATH);
    // The old socket file was removed above while still running as the original user, because
    // bind() fails if the path exists and `owner` might not be allowed to delete it.
    const sockaddr_un addr = socket_address();
    const uid_t me = ::geteuid();
    if (!fd || (owner != me && ::seteuid(owner) != 0)) return {};
    // Both calls run as `owner`: bind() makes the file, and listen() records the credentials a
    // connecting peer will see.
    bool ok = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd.get(), backlog) == 0;
    // The identity is restored even when bind() or listen() failed, so that the rest of the test
    // does not go on as `owner`.
    if (owner != me && ::seteuid(me) != 0) ok = false;
    return ok ? std::move(fd) : Fd{};
}

}  // namespace drapen::testkit
