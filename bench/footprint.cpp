// What the server costs when nothing happens and what it keeps resident:
// CPU time of an idle server from the kernel's own accounting, peak resident
// size on a 1920 x 1080 screen, and the stripped size of both programs.
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

constexpr uint32_t W = 1920, H = 1080;
constexpr double MIB = 1024.0 * 1024.0;

// Nanoseconds the task has run on a CPU: the first field of schedstat.
std::optional<double> cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    if (!(in >> ns)) return std::nullopt;
    return ns;
}

constexpr auto IDLE_TIME = std::chrono::seconds(10);

// The least a program that waits like the idle server can cost: a bare
// loop polling a listening socket and two pipes with a 100 ms time-out, run
// beside the server over the same seconds.
pid_t start_bare_poll_loop() {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;  // an abstract name, made unique by the pid
    int len = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "drapen-bench-%d", getpid());
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(len));
    int a[2], b[2];
    if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&addr), size) != 0 ||
        listen(listener, 1) != 0 || pipe(a) != 0 || pipe(b) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        pollfd set[3] = {{listener, POLLIN, 0}, {a[0], POLLIN, 0}, {b[0], POLLIN, 0}};
        for (;;) poll(set, 3, 100);  // the write ends stay open: nothing is ever ready
    }
    for (int fd : {listener, a[0], a[1], b[0], b[1]}) close(fd);
    return pid;
}

void idle_rows() {
    testkit::Server server(server_options(W, H));
    if (!listening(server)) return;
    pid_t loop = start_bare_poll_loop();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the first frame
    auto before = cpu_ns(server.pid()), loop_before = cpu_ns(loop);
    std::this_thread::sleep_for(IDLE_TIME);
    auto after = cpu_ns(server.pid()), loop_after = cpu_ns(loop);
    if (loop > 0) {
        kill(loop, SIGKILL);
        waitpid(loop, nullptr, 0);
    }
    if (!before || !after) return;
    double used = *after - *before;
    add_row({"CPU of a server idle for 10 s, no clients (schedstat)", format_time(used), "budget", "5.000 ms",
             used / 5e6, 1.0});
    if (!loop_before || !loop_after) return;
    double floor = *loop_after - *loop_before;
    add_row({"the same, against the floor", format_time(used),
             "bare loop polling a listener and 2 pipes, 100 ms time-out, same 10 s", format_time(floor),
             used / floor, NAN});
}

// Resident kilobytes of the mappings whose line satisfies `pick`, from smaps.
template <class Pick>
double resident_kib(pid_t pid, Pick pick) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    double kib = 0;
    bool counting = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Rss:", 0) == 0) {
            if (counting) kib += std::stod(line.substr(4));
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                   line.find('-') < line.find(' ')) {
            counting = pick(line);  // the header line of the next mapping
        }
    }
    return kib;
}

std::optional<double> status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
    return std::nullopt;
}

// A busy screen: 16 clients with two 240 x 160 surfaces each, all committed,
// and the pointer moved, every request answered before the measurement.
bool busy_screen(testkit::Server& server, std::vector<testkit::Client>& peers) {
    for (int i = 0; i < 16; ++i) {
        auto p = testkit::Client::connect();
        if (!p || !greet(*p)) return false;
        for (int k = 0; k < 2; ++k) {
            int n = 2 * i + k;
            auto made = p->create_surface(2, 240, 160, (n % 8) * 240, (n / 8) * 160);
            if (!made || !p->commit_surface(3, made->hdr.surface_id)) return false;
        }
        peers.push_back(std::move(*p));
    }
    for (int step = 0; step < 100; ++step) server.devices().rel(0, step % 2 ? REL_X : REL_Y, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (testkit::Client& p : peers)  // a greeting is answered only after the repaint of earlier requests
        if (!greet(p)) return false;
    return true;
}

// The framebuffer is device memory and the segments belong to the clients;
// in this virtual setting both are files the server maps, counted in its
// resident size, so they are taken out.
void memory_row() {
    testkit::Server server(server_options(W, H));
    std::vector<testkit::Client> peers;
    if (!listening(server) || !busy_screen(server, peers)) return;
    pid_t pid = server.pid();
    auto hwm = status_kib(pid, "VmHWM");
    if (!hwm) return;
    double fb_kib = resident_kib(pid, [](const std::string& l) { return l.ends_with("/fb0"); });
    double shm_kib = resident_kib(pid, [](const std::string& l) { return l.find("/SYSV") != std::string::npos; });
    double own = (*hwm - fb_kib - shm_kib) * 1024;
    // The budget covers what the server keeps of its own: program,
    // libraries, stack and tables. There is no back buffer.
    add_row({"peak resident size, 1920x1080, 32 surfaces: VmHWM less framebuffer and segments", format_bytes(own),
             "budget", format_bytes(4 * MIB), own / (4 * MIB), 1.0});
    add_row({"VmHWM as the kernel reports it", format_bytes(*hwm * 1024), "framebuffer file + segments resident",
             format_bytes(fb_kib * 1024) + " + " + format_bytes(shm_kib * 1024), NAN, NAN});
}

// The file size of `program` after strip, or nothing where strip fails.
std::optional<double> stripped_size(const std::string& program) {
    std::string copy = "/tmp/drapen-bench-stripped";
    testkit::Process strip("strip", {"-o", copy, program}, {});
    if (strip.wait_exit(std::chrono::seconds(30)) != 0) return std::nullopt;
    struct stat st {};
    bool ok = stat(copy.c_str(), &st) == 0;
    unlink(copy.c_str());
    return ok ? std::optional<double>(static_cast<double>(st.st_size)) : std::nullopt;
}

void size_rows() {
    for (const char* program : {DRAPEN_BINARY_PATH, DRAPEN_DEMO_PATH}) {
        std::string path = program;
        auto size = stripped_size(path);
        std::string name = path.substr(path.rfind('/') + 1);
        add_row({"stripped size of " + name, size ? format_bytes(*size) : "unknown", "", "", NAN, NAN});
    }
}

}  // namespace

void footprint_rows() {
    if (servers_ready()) {
        idle_rows();
        memory_row();
    }
    size_rows();
}

}  // namespace drapen::bench
