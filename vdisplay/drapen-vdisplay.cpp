// drapen-vdisplay: runs a program on a virtual display, for scripts.
//
//   drapen-vdisplay --size WxH --dir DIR -- PROGRAM [ARGUMENTS]
//
// Makes DIR (which must not exist) with the display's devices: fb0, a
// framebuffer file of W x H 32-bit pixels in rows of W * 4 bytes, the input
// FIFOs event0 and event1, and the FIFO repaint, which gets a byte each time
// the program goes back to wait after a pass that may have repainted. Then
// it becomes PROGRAM with the layer beside this file preloaded, so the
// program's pid, signals and exit status are the caller's to use. The
// program holds a writer of each FIFO itself, so they never read as
// unplugged; the caller writes input_event records into event0 and event1,
// reads repaint, and removes DIR once the program has ended.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "start.hpp"

using namespace drapen::vdisplay;

namespace {

constexpr uint32_t MAX_SIDE = 8192;
constexpr char USAGE[] = "usage: drapen-vdisplay --size WxH --dir DIR -- PROGRAM [ARGUMENTS]\n";

std::string layer_beside_me() {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "drapen_vdisplay.so";
    std::string s(self, static_cast<size_t>(n));
    return s.substr(0, s.rfind('/') + 1) + "drapen_vdisplay.so";
}

// The descriptor stays open across the exec.
bool inherit(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

void complain(const std::string& what) { std::fprintf(stderr, "drapen-vdisplay: %s\n", what.c_str()); }

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
    Screen screen;
    Wanted wanted;
    int i = 1;
    for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (std::strcmp(argv[i], "--size") == 0 && parse_size(argv[i + 1], MAX_SIDE, screen.width, screen.height))
            continue;
        if (std::strcmp(argv[i], "--dir") == 0 && *argv[i + 1]) {
            wanted.dir = argv[i + 1];
            continue;
        }
        break;
    }
    if (wanted.dir.empty() || i + 1 >= argc || std::strcmp(argv[i], "--") != 0) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    Devices devices(screen, wanted);
    if (!devices.error().empty()) {
        complain(devices.error());
        return 1;
    }
    std::string repaint = devices.dir() + "/repaint";
    int repaint_fd = ::mkfifo(repaint.c_str(), 0600) == 0 ? ::open(repaint.c_str(), O_RDWR | O_CLOEXEC) : -1;
    if (repaint_fd < 0 || !inherit(repaint_fd) || !inherit(devices.writer(0)) || !inherit(devices.writer(1))) {
        complain("make " + repaint + ": " + std::strerror(errno));
        ::unlink(repaint.c_str());
        return 1;
    }
    std::vector<std::string> base;
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
    std::vector<std::string> env = devices.environment(base, layer_beside_me(), repaint_fd);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execvpe(argv[i + 1], argv + i + 1, envp.data());
    complain(std::string("cannot run ") + argv[i + 1] + ": " + std::strerror(errno));
    ::unlink(repaint.c_str());
    return 127;
}
