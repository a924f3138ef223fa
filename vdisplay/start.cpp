// The devices of a virtual display and the environment of a program on it;
// see start.hpp. The variables and their forms are those devices.cpp and
// repaint.cpp read.
#include "start.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace drapen::vdisplay {

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's struct input_event on a 64-bit host: a timeval of two 64-bit
// words, then type, code and value.
struct InputRecord {
    int64_t tv_sec;
    int64_t tv_usec;
    uint16_t type;
    uint16_t code;
    int32_t value;
};
// 8 + 8 + 2 + 2 + 4 bytes, without padding: the struct is written to the FIFO as it lies in
// memory.
static_assert(sizeof(InputRecord) == 24);

bool write_record(int fd, const InputRecord& rec, std::chrono::milliseconds wait) {
    // The deadline is fixed once, so retries after a signal or a full FIFO share one wait instead
    // of starting it anew.
    for (auto deadline = Clock::now() + wait;;) {
        ssize_t w = ::write(fd, &rec, sizeof rec);
        if (w == static_cast<ssize_t>(sizeof rec)) return true;
        // A full FIFO or a signal is worth another try; other errors, and a partial write, end the
        // attempt.
        if (w >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // The result of poll() is not needed: the next turn tries the write again, and the
        // deadline ends the loop. A wait of zero therefore means a single attempt.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// A directory named by the caller must not exist yet, as mkdir() fails on one that does. Otherwise
// a unique one is made under TMPDIR, if that is an absolute path, or /tmp. On failure dir is left
// as it was, which make() uses to word its message.
bool make_dir(std::string& dir, const std::string& name) {
    if (!dir.empty()) return ::mkdir(dir.c_str(), 0700) == 0;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data())) return false;
    dir = pattern;
    return true;
}

}  // namespace

Devices::Devices(const Screen& screen, const Wanted& wanted)
    : screen_(screen), fail_ioctl_(wanted.fail_ioctl), abs_range_(wanted.abs_range) {
    // A half-made display is taken down at once. remove() leaves error_ alone, so the caller can
    // still read why.
    if (!make(wanted)) remove();
}

Devices::~Devices() { remove(); }

// Each field is reset once released, so a second call, such as the destructor's after a failed
// make(), does nothing. The directory goes last because rmdir() takes only an empty one; a file
// someone else left in it keeps it in place.
void Devices::remove() {
    if (map_) ::munmap(const_cast<uint8_t*>(map_), size_);
    map_ = nullptr;
    if (passes_) ::munmap(passes_, sizeof *passes_);
    passes_ = nullptr;
    for (int& w : writers_) {
        if (w >= 0) ::close(w);
        w = -1;
    }
    for (std::string* p : {&fb_path_, &pan_log_path_, &passes_path_, &event_paths_[0], &event_paths_[1]}) {
        if (!p->empty()) ::unlink(p->c_str());
        p->clear();
    }
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    dir_.clear();
}

// Only the first failure is kept. Call this straight after the failing call, while errno is still
// its own.
void Devices::fail(const std::string& what) {
    if (error_.empty()) error_ = what + ": " + std::strerror(errno);
}

bool Devices::make(const Wanted& wanted) {
    std::string dir = wanted.dir;
    if (!make_dir(dir, wanted.name)) return fail("make the directory " + (dir.empty() ? "under /tmp" : dir)), false;
    // Set only once the directory is ours, so that remove() never touches one that was there
    // before.
    dir_ = dir;
    if (wanted.fb) {
        fb_path_ = dir_ + "/fb0";
        pan_log_path_ = dir_ + "/pans";
        size_ = size_t{screen_.stride()} * screen_.rows();
        int fd = ::open(fb_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return fail("create " + fb_path_), false;
        std::vector<uint8_t> fill(size_, wanted.fill);
        bool written = ::write(fd, fill.data(), size_) == static_cast<ssize_t>(size_);
        // mmap() refuses a length of zero, so an empty screen leaves the map null without an
        // error. The mapping outlives the descriptor closed next.
        void* map = size_ && written ? ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0) : nullptr;
        ::close(fd);
        if (!written || map == MAP_FAILED) return fail("fill and map " + fb_path_), false;
        map_ = static_cast<const uint8_t*>(map);
    }
    if (wanted.passes && !make_passes()) return false;
    const bool event[2] = {wanted.event0, wanted.event1};
    for (int i = 0; i < 2; ++i) {
        if (!event[i]) continue;
        std::string& path = event_paths_[i];
        path = dir_ + "/event" + std::to_string(i);
        if (::mkfifo(path.c_str(), 0600) != 0) {
            // The message needs the path, so it is made before the path is cleared; clearing it
            // keeps remove() from unlinking a FIFO that was not made.
            fail("mkfifo " + path);
            path.clear();
            return false;
        }
        // Opened read-write, this end never blocks on open.
        writers_[i] = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (writers_[i] < 0) return fail("open " + path), false;
    }
    return true;
}

// The counter starts odd: until its first wait the program may be drawing.
bool Devices::make_passes() {
    passes_path_ = dir_ + "/passes";
    int fd = ::open(passes_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("create " + passes_path_), false;
    const uint64_t first = 1;
    bool written = ::write(fd, &first, sizeof first) == static_cast<ssize_t>(sizeof first);
    void* map = written ? ::mmap(nullptr, sizeof first, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
    ::close(fd);
    if (!written || map == MAP_FAILED) return fail("fill and map " + passes_path_), false;
    passes_ = static_cast<uint64_t*>(map);
    return true;
}

// A seqlock's reading side: the program counts on as it goes to wait (even)
// and as it wakes (odd), with release order, so a count read before and
// after the copy that is even and the same fences a copy made while the
// program drew nothing.
std::optional<uint64_t> Devices::whole_screen() const {
    // Without a counter this is an engaged 0, not nullopt, and still_whole() then agrees, so a
    // caller's copy is simply accepted.
    if (!passes_) return 0;
    uint64_t count = std::atomic_ref<uint64_t>(*passes_).load(std::memory_order_acquire);
    if (count % 2 != 0) return std::nullopt;
    return count;
}

bool Devices::still_whole(uint64_t count) const {
    if (!passes_) return true;
    // The copy's reads are done before the count is read again.
    std::atomic_thread_fence(std::memory_order_acquire);
    // Equality matters, not just evenness: a copy begun at 4 is spoiled if the count is now 5, and
    // also at 6, when the program has drawn and gone back to wait.
    return std::atomic_ref<uint64_t>(*passes_).load(std::memory_order_relaxed) == count;
}

std::string Devices::pans() const {
    std::string text;
    int fd = pan_log_path_.empty() ? -1 : ::open(pan_log_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[256];
    // Reads the log from its start on each call. A read error ends the loop like end of file, with
    // the text so far.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

int Devices::writer(int device) const { return device == 0 || device == 1 ? writers_[device] : -1; }

bool Devices::send(int device, uint16_t type, uint16_t code, int32_t value, std::chrono::milliseconds wait) {
    int fd = writer(device);
    if (fd < 0) return false;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    return write_record(fd, {now.tv_sec, now.tv_usec, type, code, value}, wait);
}

bool Devices::hang_up(int device) {
    int fd = writer(device);
    if (fd < 0) return false;
    // The slot is emptied before the close, so neither send() nor remove() can use the number
    // again after the system has given it to another file. A second hang_up() returns false.
    writers_[device] = -1;
    return ::close(fd) == 0;
}

std::vector<std::string> Devices::environment(const std::vector<std::string>& base, const std::string& layer,
                                              int repaint_fd) const {
    std::vector<std::string> env;
    std::string preload = "LD_PRELOAD=" + layer;
    for (const std::string& var : base) {
        // The layer comes first and libraries already preloaded follow: layer /a.so with /b.so in
        // base gives /a.so:/b.so. The 11 is the length of "LD_PRELOAD=".
        if (var.starts_with("LD_PRELOAD=") && var.size() > 11) preload += ":" + var.substr(11);
        // Drops the old preload entry, now merged, and the variables of an outer display, which
        // would otherwise leak into this one.
        if (!layer_variable(var)) env.push_back(var);
    }
    env.push_back(preload);
    env.push_back("DRAPEN_VD_GEOMETRY=" + std::to_string(screen_.width) + "," + std::to_string(screen_.height) +
                  "," + std::to_string(screen_.bpp) + "," + std::to_string(screen_.stride()));
    if (!fb_path_.empty()) env.push_back("DRAPEN_VD_FB=" + fb_path_);
    if (!pan_log_path_.empty()) env.push_back("DRAPEN_VD_PAN_LOG=" + pan_log_path_);
    if (!screen_.channels.empty()) env.push_back("DRAPEN_VD_CHANNELS=" + screen_.channels);
    // Left out when all four are at zero or false. A yoffset of 480 in 960 virtual rows, fixed,
    // gives "0,480,960,fixed".
    if (screen_.xoffset || screen_.yoffset || screen_.yres_virtual || screen_.fixed_pan)
        env.push_back("DRAPEN_VD_PAN=" + std::to_string(screen_.xoffset) + "," + std::to_string(screen_.yoffset) + "," +
                      std::to_string(screen_.yres_virtual) + (screen_.fixed_pan ? ",fixed" : ""));
    if (!passes_path_.empty()) env.push_back("DRAPEN_VD_PASSES=" + passes_path_);
    if (!screen_.id.empty()) env.push_back("DRAPEN_VD_FB_ID=" + screen_.id);
    for (int i = 0; i < 2; ++i)
        if (!abs_range_[i].empty()) env.push_back("DRAPEN_VD_ABS" + std::to_string(i) + "=" + abs_range_[i]);
    for (int i = 0; i < 2; ++i)
        if (!event_paths_[i].empty()) env.push_back("DRAPEN_VD_EVENT" + std::to_string(i) + "=" + event_paths_[i]);
    if (!fail_ioctl_.empty()) env.push_back("DRAPEN_VD_FAIL_IOCTL=" + fail_ioctl_);
    // Only the number is passed on; the descriptor itself must stay open across the exec, which is
    // the caller's part.
    if (repaint_fd >= 0) env.push_back("DRAPEN_VD_REPAINT_FD=" + std::to_string(repaint_fd));
    return env;
}

bool layer_variable(std::string_view var) { return var.starts_with("LD_PRELOAD=") || var.starts_with("DRAPEN_VD_"); }

bool parse_size(const char* text, uint32_t max_side, uint32_t& width, uint32_t& height) {
    char* end = nullptr;
    // strtoul() sets errno on overflow but does not clear it, so one reset here lets the check
    // after the second number cover both.
    errno = 0;
    unsigned long w = std::strtoul(text, &end, 10);
    if (end == text || (*end != 'x' && *end != 'X')) return false;
    const char* h_text = end + 1;
    unsigned long h = std::strtoul(h_text, &end, 10);
    if (end == h_text || *end != '\0' || errno != 0) return false;
    // Checked before the narrowing casts. It also refuses "-1x600", since strtoul() accepts the
    // minus sign and wraps to a huge value. Width and height are written only when the whole text
    // is valid.
    if (w < 1 || w > max_side || h < 1 || h > max_side) return false;
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
    return true;
}

}  // namespace drapen::vdisplay
