// The end-to-end fixture: virtual devices, a started program, the server.
// See server.hpp.
#include "server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "png.hpp"

extern char** environ;

namespace drapen::testkit {

const char* drapen_binary() { return DRAPEN_BINARY_PATH; }
const char* vdisplay_layer() { return DRAPEN_VDISPLAY_PATH; }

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
static_assert(sizeof(InputRecord) == 24);

bool write_whole(int fd, const void* data, size_t n) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The framebuffer file starts out as UNTOUCHED in every byte.
bool make_fb_file(const std::string& path, size_t size) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<uint8_t> fill(size, static_cast<uint8_t>(UNTOUCHED));
    bool ok = write_whole(fd, fill.data(), fill.size());
    return ::close(fd) == 0 && ok;
}

// Writes one record, waiting while the FIFO is full; a record is smaller
// than PIPE_BUF, so it goes in whole or not at all.
bool write_record(int fd, const InputRecord& rec) {
    auto deadline = Clock::now() + DEFAULT_TIMEOUT;
    for (;;) {
        ssize_t w = ::write(fd, &rec, sizeof rec);
        if (w == static_cast<ssize_t>(sizeof rec)) return true;
        if (w >= 0 || (errno != EAGAIN && errno != EINTR)) return false;
        auto left = std::chrono::duration_cast<Timeout>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

// The sanitizers' options for a started program, those of
// tools/sanitizer-options: a report ends the program with
// SANITIZER_EXIT_STATUS, and the preloaded layer is let in ahead of the
// runtime. Options the test's environment or the caller give come after
// them, the later ones winning, so a test can still turn a check off for
// its child.
void add_sanitizer_options(std::vector<std::string>& env) {
    auto merge = [&env](const std::string& name, const std::string& defaults) {
        std::string prefix = name + "=", value = prefix + defaults;
        for (auto it = env.begin(); it != env.end();) {
            if (!it->starts_with(prefix)) {
                ++it;
                continue;
            }
            if (it->size() > prefix.size()) value.append(":").append(*it, prefix.size());
            it = env.erase(it);
        }
        env.push_back(value);
    };
    merge("ASAN_OPTIONS", DRAPEN_ASAN_OPTIONS);
    merge("UBSAN_OPTIONS", DRAPEN_UBSAN_OPTIONS);
}

// A report of either sanitizer, or of their runtime refusing to start.
bool sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos ||
           err.find("ASan runtime") != std::string::npos;
}

}  // namespace

VirtualDevices::VirtualDevices(const Screen& screen, bool fb, bool event0, bool event1,
                               std::string fail_ioctl)
    : screen_(screen), fail_ioctl_(std::move(fail_ioctl)) {
    char dir[] = "/tmp/drapen-vd-XXXXXX";
    if (!::mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return;
    }
    dir_ = dir;
    if (fb) {
        fb_path_ = dir_ + "/fb0";
        if (!make_fb_file(fb_path_, size_t{screen_.stride()} * screen_.height))
            ADD_FAILURE() << "cannot create " << fb_path_ << ": " << std::strerror(errno);
    }
    std::array<bool, 2> wanted{event0, event1};
    for (size_t i = 0; i < 2; ++i) {
        if (!wanted[i]) continue;
        event_paths_[i] = dir_ + "/event" + std::to_string(i);
        // Opened read-write, the fixture's end never blocks on open and is
        // the FIFO's only writer: closing it is the hang-up.
        if (::mkfifo(event_paths_[i].c_str(), 0600) != 0 ||
            (writers_[i] = ::open(event_paths_[i].c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0)
            ADD_FAILURE() << "cannot make FIFO " << event_paths_[i] << ": " << std::strerror(errno);
    }
}

VirtualDevices::~VirtualDevices() {
    for (int& w : writers_)
        if (w >= 0) ::close(w);
    if (!fb_path_.empty()) ::unlink(fb_path_.c_str());
    for (const std::string& p : event_paths_)
        if (!p.empty()) ::unlink(p.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::vector<std::string> VirtualDevices::environment() const {
    std::vector<std::string> env{std::string("LD_PRELOAD=") + vdisplay_layer()};
    env.push_back("DRAPEN_VD_GEOMETRY=" + std::to_string(screen_.width) + "," + std::to_string(screen_.height) +
                  "," + std::to_string(screen_.bpp) + "," + std::to_string(screen_.stride()));
    if (!fb_path_.empty()) env.push_back("DRAPEN_VD_FB=" + fb_path_);
    for (size_t i = 0; i < 2; ++i)
        if (!event_paths_[i].empty()) env.push_back("DRAPEN_VD_EVENT" + std::to_string(i) + "=" + event_paths_[i]);
    if (!fail_ioctl_.empty()) env.push_back("DRAPEN_VD_FAIL_IOCTL=" + fail_ioctl_);
    return env;
}

std::vector<uint8_t> VirtualDevices::raw() const {
    std::vector<uint8_t> bytes;
    if (fb_path_.empty()) return bytes;
    int fd = ::open(fb_path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    bytes.resize(size_t{screen_.stride()} * screen_.height);
    ssize_t got = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    ::close(fd);
    return bytes;
}

// Mapping and reading see the same page cache, so a read of the file shows
// every store the program made through its shared mapping.
std::vector<uint32_t> VirtualDevices::pixels() const {
    std::vector<uint8_t> bytes = raw();
    std::vector<uint32_t> out(size_t{screen_.width} * screen_.height, UNTOUCHED);
    for (uint32_t y = 0; y < screen_.height; ++y) {
        for (uint32_t x = 0; x < screen_.width; ++x) {
            size_t at = size_t{y} * screen_.stride() + size_t{x} * 4;
            if (at + 4 <= bytes.size()) std::memcpy(&out[size_t{y} * screen_.width + x], &bytes[at], 4);
        }
    }
    return out;
}

uint32_t VirtualDevices::pixel(uint32_t x, uint32_t y) const {
    if (x >= screen_.width || y >= screen_.height) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is off the " << screen_.width << "x"
                      << screen_.height << " screen";
        return 0;
    }
    return pixels()[size_t{y} * screen_.width + x];
}

bool VirtualDevices::save_png(const std::string& path) const {
    return !fb_path_.empty() && write_png(path, screen_.width, screen_.height, pixels());
}

bool VirtualDevices::send_event(int device, uint16_t type, uint16_t code, int32_t value) {
    if (device < 0 || device > 1 || writers_[static_cast<size_t>(device)] < 0) return false;
    timeval now{};
    ::gettimeofday(&now, nullptr);
    InputRecord rec{now.tv_sec, now.tv_usec, type, code, value};
    return write_record(writers_[static_cast<size_t>(device)], rec);
}

bool VirtualDevices::hang_up(int device) {
    if (device < 0 || device > 1 || writers_[static_cast<size_t>(device)] < 0) return false;
    int& w = writers_[static_cast<size_t>(device)];
    bool ok = ::close(w) == 0;
    w = -1;
    return ok;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        if (!var.starts_with("LD_PRELOAD=") && !var.starts_with("DRAPEN_VD_")) env.emplace_back(var);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    add_sanitizer_options(env);
    program_ = program;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    }
    out_.fd = out_pipe[0];
    err_.fd = err_pipe[0];
    out_.reader = std::thread([this] { collect(out_); });
    err_.reader = std::thread([this] { collect(err_); });
}

Process::~Process() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    wait_streams_end(Timeout{1000});
    stopping_ = true;
    for (Stream* s : {&out_, &err_})
        if (s->reader.joinable()) s->reader.join();
    if (sanitizer_report(err_.text))
        ADD_FAILURE() << program_ << " reported a fault:\n" << err_.text;
}

// Polls with a short time-out so that the destructor can stop a reader even
// if something else still holds the pipe open.
void Process::collect(Stream& s) {
    char buf[4096];
    for (;;) {
        pollfd p{s.fd, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready == 0) {
            if (stopping_) break;
            continue;
        }
        ssize_t n = ready < 0 ? -1 : ::read(s.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        s.text.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
    ::close(s.fd);
    std::lock_guard lock(mutex_);
    s.ended = true;
    changed_.notify_all();
}

std::string Process::out() const {
    std::lock_guard lock(mutex_);
    return out_.text;
}

std::string Process::err() const {
    std::lock_guard lock(mutex_);
    return err_.text;
}

bool Process::wait_text(Stream& s, const std::string& text, Timeout timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return s.text.find(text) != std::string::npos || s.ended; });
    return s.text.find(text) != std::string::npos;
}

bool Process::wait_output(const std::string& text, Timeout timeout) { return wait_text(out_, text, timeout); }
bool Process::wait_err(const std::string& text, Timeout timeout) { return wait_text(err_, text, timeout); }

bool Process::wait_streams_end(Timeout timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.ended && err_.ended; });
}

std::optional<int> Process::wait_exit(Timeout timeout) {
    if (status_ || pid_ <= 0) return status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            wait_streams_end(Timeout{1000});
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool Process::kill(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

Server::Server(ServerOptions options)
    : devices_(options.screen, options.fb, options.event0, options.event1, options.fail_ioctl),
      process_(drapen_binary(), options.args, devices_.environment()) {}

Server::~Server() {
    if (!::testing::Test::HasFailure()) return;
    save_png();
    std::printf("drapen stdout:\n%s\ndrapen stderr:\n%s\n", out().c_str(), err().c_str());
    std::fflush(stdout);
}

bool Server::wait_listening(Timeout timeout) {
    return process_.wait_output("drapen: listening on /tmp/drapen.sock\n", timeout);
}

bool Server::save_png(const std::string& path) const {
    std::string where = path.empty() ? screenshot_path() : path;
    bool ok = devices_.save_png(where);
    std::printf("%s %s\n", ok ? "screen saved to" : "could not save the screen to", where.c_str());
    std::fflush(stdout);
    return ok;
}

std::string screenshot_path() {
    std::string dir;
    if (const char* d = std::getenv("DRAPEN_TEST_SCREENS"); d && *d) {
        dir = d;
    } else {
        char cwd[4096];
        dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    std::string name = "drapen-screen";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return dir + "/" + name + ".png";
}

}  // namespace drapen::testkit
