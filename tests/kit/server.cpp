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
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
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

// The sanitizers' options for a started program, those of
// tools/sanitizer-options: a report ends the program with
// SANITIZER_EXIT_STATUS, and the preloaded layer is let in ahead of the
// runtime. Options the test's environment or the caller give come after
// them, the later ones winning, so a test can still turn a check off for
// its child.
void add_sanitizer_options(std::vector<std::string>& env) {
    // All matching entries fold into one, in the order they stand in `env`. With defaults "a=1"
    // and a caller's "ASAN_OPTIONS=a=0" the child gets the single entry "ASAN_OPTIONS=a=1:a=0",
    // where the later a=0 wins.
    auto merge = [&env](const std::string& name, const std::string& defaults) {
        std::string prefix = name + "=", value = prefix + defaults;
        for (auto it = env.begin(); it != env.end();) {
            if (!it->starts_with(prefix)) {
                ++it;
                continue;
            }
            // An entry with nothing after the "=" adds nothing, so no stray colon is left at the
            // end.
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

std::string last_lines(const std::string& text, size_t n) {
    // Counts a last line without a newline too. For "a\nb\nc" and n = 2 there are two newlines but
    // three lines; one is skipped, `at` becomes 2 and the result is the notice followed by "b\nc".
    size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++lines;
    if (lines <= n) return text;
    size_t at = 0;
    for (size_t i = 0; i < lines - n; ++i) at = text.find('\n', at) + 1;
    return "[" + std::to_string(lines - n) + " earlier lines left out]\n" + text.substr(at);
}

VirtualDevices::VirtualDevices(const Screen& screen, bool fb, bool event0, bool event1,
                               std::string fail_ioctl, std::array<std::string, 2> abs_range)
    : devices_(screen, {.fb = fb,
                        .event0 = event0,
                        .event1 = event1,
                        .fail_ioctl = std::move(fail_ioctl),
                        .fill = static_cast<uint8_t>(UNTOUCHED & 0xFF),
                        .abs_range = std::move(abs_range)}) {
    // A non-fatal failure: the object is still built and the test goes on, so the readers below
    // must cope with a framebuffer that is not there.
    if (!devices_.error().empty()) ADD_FAILURE() << "cannot make the virtual devices: " << devices_.error();
}

std::vector<std::string> VirtualDevices::environment(int repaint_fd) const {
    return devices_.environment({}, vdisplay_layer(), repaint_fd);
}

std::vector<uint8_t> VirtualDevices::raw() const {
    const uint8_t* fb = devices_.framebuffer();
    return fb ? std::vector<uint8_t>(fb, fb + devices_.framebuffer_size()) : std::vector<uint8_t>{};
}

uint32_t VirtualDevices::pixel(uint32_t x, uint32_t y) const {
    const Screen& s = screen();
    if (x >= s.width || y >= s.height) {
        ADD_FAILURE() << "pixel (" << x << ", " << y << ") is off the " << s.width << "x" << s.height
                      << " screen";
        return 0;
    }
    // Widened to size_t before multiplying. On a 320 pixel wide screen whose lines are padded to
    // 1344 bytes, pixel (3, 2) starts at 2 * 1344 + 3 * 4 = 2700.
    size_t at = size_t{y} * s.stride() + size_t{x} * 4;
    uint32_t p = UNTOUCHED;
    if (at + 4 <= devices_.framebuffer_size()) std::memcpy(&p, devices_.framebuffer() + at, 4);
    return p;
}

std::vector<uint32_t> VirtualDevices::pixels() const {
    const Screen& s = screen();
    // Packed without the device's padding: row y starts at y * width here, not at y * stride.
    std::vector<uint32_t> out(size_t{s.width} * s.height);
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) out[size_t{y} * s.width + x] = pixel(x, y);
    return out;
}

bool VirtualDevices::save_png(const std::string& path) const {
    // The framebuffer test comes first, so without one no pixels are gathered and no file is
    // written.
    return devices_.framebuffer() && vdisplay::write_png(path, screen().width, screen().height, pixels());
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env, ProcessOptions options)
    : program_(program), traced_(options.traced) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        if (!vdisplay::layer_variable(var)) env.emplace_back(var);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    // Must follow both inserts, since it merges the sanitizer entries of the inherited environment
    // with those of `extra_env`, which come later and so win.
    add_sanitizer_options(env);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    if (!start(program, std::move(argv_text), std::move(env), options)) {
        // No pid means there is nothing to signal or reap, and `started()` is false. Marking the
        // streams ended keeps waits on the pipes from sitting out their time-out, as no reader
        // will ever run. No lock is needed before the threads exist.
        pid_ = -1;
        out_.ended = err_.ended = true;
        return;
    }
    if (options.output_to_files) return;
    out_.reader = std::thread([this] { collect(out_); });
    err_.reader = std::thread([this] { collect(err_); });
}

// Everything the child needs is made before the fork: between fork and exec
// it only moves descriptors, resets signals and runs `in_child`. A byte on
// the close-on-exec report pipe tells that it got no further than that.
bool Process::start(const std::string& program, std::vector<std::string> argv_text, std::vector<std::string> env,
                    const ProcessOptions& options) {
    // These pointers lead into the strings of `argv_text` and `env`, so neither vector may change
    // between here and the exec.
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out_w, err_w;
    if (options.output_to_files) {
        char dir[] = "/tmp/drapen-out-XXXXXX";
        if (!::mkdtemp(dir)) return ADD_FAILURE() << "mkdtemp: " << std::strerror(errno), false;
        // Kept at once, so that the destructor removes the directory even if a later step fails.
        dir_ = dir;
        // A non-empty path is what marks file mode from here on: `text_of`, `wait_for` and
        // `wait_status` all choose by it.
        out_.path = dir_ + "/out";
        err_.path = dir_ + "/err";
        out_w.reset(::open(out_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
        err_w.reset(::open(err_.path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
    } else {
        Pipe out = make_pipe(), err = make_pipe();
        // A server drops log lines while its output takes nothing; room for
        // a megabyte keeps a busy test's reader from ever being that slow.
        for (const Pipe* p : {&out, &err}) ::fcntl(p->read.get(), F_SETPIPE_SZ, 1 << 20);
        out_.fd = std::move(out.read);
        err_.fd = std::move(err.read);
        // The write ends stay local and close in this process when `start` returns. Were one kept
        // open, the reader would not see end of file after the program exits.
        out_w = std::move(out.write);
        err_w = std::move(err.write);
    }
    Pipe report = make_pipe();
    if (!null || !out_w || !err_w || !report.write)
        return ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(errno), false;

    pid_ = ::fork();
    if (pid_ == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        // An exec resets handlers but keeps ignored signals and the blocked mask, so both are put
        // back by hand.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The order matters: `in_child` runs with the standard descriptors already in place, and
        // tracing is asked for last, so that the exec itself makes the stop `start` waits for. The
        // first step that fails skips the rest. The copies dup2 makes on 0 to 2 do not carry the
        // close-on-exec flag.
        if (::dup2(null.get(), 0) == 0 && ::dup2(out_w.get(), 1) == 1 && ::dup2(err_w.get(), 2) == 2 &&
            (!options.in_child || options.in_child()) &&
            (!options.traced || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0))
            ::execvpe(argv[0], argv.data(), envp.data());
        // Reached only when a step above failed. After a refusal by `in_child` this may be 0, so
        // the parent goes by the number of bytes read, not by the value. `_exit` leaves the stdio
        // buffers and exit handlers copied from the parent alone.
        int why = errno;
        (void)!::write(report.write.get(), &why, sizeof why);
        ::_exit(127);
    }
    if (pid_ < 0) return ADD_FAILURE() << "fork: " << std::strerror(errno), false;
    // The parent's copy must go before the read, which would otherwise wait forever for an end of
    // file after a successful exec.
    report.write.reset();
    int why = 0;
    // Blocks until the exec closes the child's end (0 bytes, started) or the child writes its
    // errno (not started). A slow `in_child` holds up the constructor here.
    if (::read(report.read.get(), &why, sizeof why) > 0) {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        // A refusal of in_child is the test's to report (it may skip).
        if (why != 0 && !options.in_child) ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(why);
        return false;
    }
    if (!traced_) return true;
    // Linux ties tracing to the thread that forked, so the traced methods have to be called from
    // the thread that built this Process.
    auto st = wait_status(DEFAULT_TIMEOUT);  // the stop at exec
    if (st && WIFSTOPPED(*st) &&
        ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0)
        return true;
    ::kill(pid_, SIGKILL);  // not to run on untraced once this process is gone
    ::waitpid(pid_, nullptr, 0);
    return false;
}

Process::~Process() {
    // With a status kept, the program is already reaped and its pid may belong to another process,
    // so it must not be signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
    }
    // Lets the readers take in the last output. If a process the program left behind still holds a
    // pipe open, `stopping_` ends the reader at its next quiet 50 ms.
    wait_streams_end(Timeout{1000});
    stopping_ = true;
    for (Stream* s : {&out_, &err_})
        if (s->reader.joinable()) s->reader.join();
    // Comes after the joins, so that the text is complete, and before the files are unlinked,
    // since in file mode it is read from them.
    if (std::string err = text_of(err_); sanitizer_report(err))
        ADD_FAILURE() << program_ << " reported a fault:\n" << err;
    for (Stream* s : {&out_, &err_})
        if (!s->path.empty()) ::unlink(s->path.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

// Polls with a short time-out so that the destructor can stop a reader even
// if something else still holds the pipe open.
void Process::collect(Stream& s) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        pollfd p{s.fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready == 0) {
            // Looked at only when the pipe is quiet, so output already waiting in it is read
            // first.
            if (stopping_) break;
            continue;
        }
        ssize_t n = ready < 0 ? -1 : ::read(s.fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // 0 is end of file: every write end is closed.
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        s.text.append(buf.data(), static_cast<size_t>(n));
        changed_.notify_all();
    }
    s.fd.reset();
    std::lock_guard lock(mutex_);
    // Set after the last append, so a waiter that sees `ended` also sees all the text.
    s.ended = true;
    changed_.notify_all();
}

std::string Process::text_of(const Stream& s) const {
    if (s.path.empty()) {
        std::lock_guard lock(mutex_);
        return s.text;
    }
    // Reads the whole file afresh at each call, so the cost grows with the output.
    std::ifstream in(s.path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Process::out() const { return text_of(out_); }
std::string Process::err() const { return text_of(err_); }

// Pipes wake the waiter as text arrives; files are looked at every 2 ms.
template <class Done>
bool Process::wait_for(const Stream& s, Timeout timeout, Done done) {
    if (s.path.empty()) {
        std::unique_lock lock(mutex_);
        // `done` runs with `mutex_` held and must not call `out()` or `err()`, which lock it
        // again. The end of the stream wakes the waiter too, so the text is tested once more to
        // tell a match from an end without one.
        changed_.wait_for(lock, timeout, [&] { return done(s.text) || s.ended; });
        return done(s.text);
    }
    // Once the program has gone, what it wrote is all there is.
    auto written_or_gone = [&] { return status_ || (pid_ > 0 && wait_exit(Timeout{0})) || done(text_of(s)); };
    // Tested again because the program may write the text and exit between two looks; the exit
    // alone ends the wait. The exit check also reaps the program and keeps its status.
    return eventually(written_or_gone, timeout) && done(text_of(s));
}

bool Process::wait_output(const std::string& text, Timeout timeout) {
    return wait_for(out_, timeout, [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

bool Process::wait_err(const std::string& text, Timeout timeout) {
    return wait_for(err_, timeout, [&](const std::string& t) { return t.find(text) != std::string::npos; });
}

bool Process::wait_lines(int lines, Timeout timeout) {
    // Only newlines count: "a\nb" holds one whole line.
    return wait_for(out_, timeout, [&](const std::string& t) { return std::count(t.begin(), t.end(), '\n') >= lines; });
}

bool Process::wait_streams_end(Timeout timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out_.ended && err_.ended; });
}

// The next status waitpid reports: a stop of a traced program, or its end,
// which is kept.
std::optional<int> Process::wait_status(Timeout timeout) {
    if (status_ || pid_ <= 0) return std::nullopt;
    for (auto deadline = Clock::now() + timeout;;) {
        int st = 0;
        // Asked before the deadline is checked, so a zero time-out still looks once.
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                // Exit status 3 is kept as 3, an end by SIGKILL as -9.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                // The readers may lag behind the exit; waiting for them, for at most a second,
                // lets the output be complete when the status is returned. Files have no reader to
                // wait for.
                if (out_.path.empty()) wait_streams_end(Timeout{1000});
                else out_.ended = err_.ended = true;
            }
            return st;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

std::optional<int> Process::wait_exit(Timeout timeout) {
    for (auto deadline = Clock::now() + timeout; !status_;)
        if (!wait_status(left_until(deadline))) break;  // stops of a traced program are passed over
    return status_;
}

// Once reaped, the pid may be reused, so no signal is sent after a status is kept.
bool Process::kill(int sig) { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

bool Process::next_syscall_stop(Timeout timeout) {
    auto deadline = Clock::now() + timeout;
    int pass_on = 0;
    for (;;) {
        if (status_ || ::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on) != 0) return false;
        auto st = wait_status(left_until(deadline));
        if (!st || !WIFSTOPPED(*st)) return false;
        // PTRACE_O_TRACESYSGOOD, set in `start`, adds the 0x80 bit to system-call stops, which
        // tells them from a real SIGTRAP.
        if (WSTOPSIG(*st) == (SIGTRAP | 0x80)) return true;
        // Handed over with the next PTRACE_SYSCALL; without that the program would never get the
        // signal. The one deadline covers all these resumptions.
        pass_on = WSTOPSIG(*st);  // a signal for the program, not a system call
    }
}

bool Process::stop_at_syscall(long nr, Timeout timeout) {
    for (auto deadline = Clock::now() + timeout; next_syscall_stop(left_until(deadline));) {
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) return false;
        // Each call stops twice, at entry and at exit; the exit stop and other calls are passed
        // over.
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == static_cast<uint64_t>(nr)) return true;
    }
    return false;
}

void Process::release() {
    if (traced_ && !status_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    traced_ = false;
}

// The devices are declared before the process, so they exist when `environment()` is asked for,
// and members are destroyed in reverse, so the server is gone before its devices are.
Server::Server(ServerOptions options)
    : devices_(options.screen, options.fb, options.event0, options.event1, options.fail_ioctl, options.abs_range),
      process_(drapen_binary(), options.args, devices_.environment(),
               {.output_to_files = options.output_to_files}) {}

Server::~Server() {
    // This body runs before the members are destroyed, so the screen is saved while the process
    // and its devices still exist.
    if (!::testing::Test::HasFailure()) return;
    save_png();
    std::printf("drapen stdout:\n%s\ndrapen stderr:\n%s\n", last_lines(out(), OUTPUT_LINES_SHOWN).c_str(),
                last_lines(err(), OUTPUT_LINES_SHOWN).c_str());
    std::fflush(stdout);
}

bool Server::wait_listening(Timeout timeout) {
    // The newline is part of the text, so a half-written line does not match.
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
    // An empty variable counts as unset.
    if (const char* d = std::getenv("DRAPEN_TEST_SCREENS"); d && *d) {
        dir = d;
    } else {
        char cwd[4096];
        dir = ::getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    std::string name = "drapen-screen";
    // Null outside a running test, where the plain name stays.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised tests have slashes in their names, which would read as directories:
    // "Sizes/Paint.Works/0" becomes "Sizes_Paint.Works_0".
    std::replace(name.begin(), name.end(), '/', '_');
    return dir + "/" + name + ".png";
}

}  // namespace drapen::testkit
