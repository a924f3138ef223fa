// drapen-launch: fits the server to a real machine. It finds the keyboard,
// the pointer and the framebuffer among the machine's devices, checks that
// this user may use them, and runs the unchanged server in a private view
// of /dev where they are the event0, event1 and fb0 that the server reads.
//
// The story: read the command line, take stock of the devices, choose,
// check, say what was chosen, enter the view and become the server. The
// launcher execs the server in its own process, so the server's exit status
// and the signal that ends it are the launcher's, and the terminal and
// standard streams are simply the same.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "choose.hpp"
#include "device_view.hpp"
#include "inventory.hpp"
#include "preflight.hpp"
#include "udev.hpp"
#include "wire.hpp"

using namespace drapen::launch;

namespace {

struct Options {
    std::string keyboard;
    std::string pointer;
    std::string fb = "/dev/fb0";
    bool list = false;
    bool help = false;
    std::vector<std::string> server_args;
};

constexpr char USAGE[] =
    "usage: drapen-launch [--keyboard DEV] [--pointer DEV] [--fb DEV] [--list] [-- drapen arguments]\n";

void say(const std::string& line) {
    std::printf("drapen-launch: %s\n", line.c_str());
    std::fflush(stdout);
}

void complain(const std::string& line) { std::fprintf(stderr, "drapen-launch: %s\n", line.c_str()); }

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string* value = a == "--keyboard" ? &o.keyboard
                           : a == "--pointer"  ? &o.pointer
                           : a == "--fb"       ? &o.fb
                                               : nullptr;
        if (value) {
            if (i + 1 == argc) return false;
            *value = argv[++i];
        } else if (a == "--list") {
            o.list = true;
        } else if (a == "--help") {
            o.help = true;
        } else if (a == "--") {
            o.server_args.assign(argv + i + 1, argv + argc);
            return true;
        } else {
            return false;
        }
    }
    return true;
}

std::string describe(const InputDevice& d) {
    return d.node + " \"" + d.caps.name + "\" (" + (d.stable.empty() ? "no stable name" : d.stable) + ")";
}

std::string motion_words(Motion m) {
    switch (m) {
    case Motion::RELATIVE: return "pointer by relative motion";
    case Motion::ABSOLUTE: return "pointer by absolute position";
    case Motion::TOUCHPAD: return "pointer by touchpad position";
    case Motion::NONE: break;
    }
    return "";
}

void list(const std::vector<InputDevice>& devices, const Found<Framebuffer>& found) {
    const Framebuffer& fb = found.value;
    for (const auto& d : devices) {
        std::string what = class_names(d.classes);
        if (d.motion != Motion::NONE) what += ", " + motion_words(d.motion);
        std::string access = !d.node_ok        ? "no device node"
                           : d.open_error == 0 ? "may open"
                                               : std::string("may not open (") +
                                                     std::strerror(d.open_error) + ", group " +
                                                     group_name(d.group) + ")";
        std::printf("%s \"%s\" %s %s: %s; %s\n", d.node.c_str(), d.caps.name.c_str(),
                    std::string(bus_name(d.caps.bustype)).c_str(),
                    d.stable.empty() ? "-" : d.stable.c_str(), what.c_str(), access.c_str());
    }
    std::printf("%s \"%s\": framebuffer; %s\n", fb.path.c_str(), fb.name.c_str(),
                found.problem ? found.problem.text.c_str() : ("may open, " + fb.mode).c_str());
}

// A binary that can be swapped by someone other than root must not be run
// as root, nor one in a directory that someone else may write to.
bool safe_for_root(const std::string& path) {
    struct stat f {}, d {};
    std::string dir = path.substr(0, path.rfind('/'));
    if (dir.empty()) dir = "/";
    return stat(path.c_str(), &f) == 0 && stat(dir.c_str(), &d) == 0 && f.st_uid == 0 &&
           !(f.st_mode & (S_IWGRP | S_IWOTH)) && d.st_uid == 0 &&
           (!(d.st_mode & (S_IWGRP | S_IWOTH)) || (d.st_mode & S_ISVTX));
}

// The server is the drapen beside this program, as the two are installed
// and built: wherever the install put them, with no place fixed when the
// launcher was built; never one found on PATH, which the caller controls.
Found<std::string> find_server() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return {{}, {std::string("cannot tell where drapen-launch is: ") + std::strerror(errno)}};
    std::string s(self, static_cast<std::size_t>(n));
    std::string p = s.substr(0, s.rfind('/')) + "/drapen";
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(p.c_str(), X_OK) != 0)
        return {{}, {"the server is not beside drapen-launch: no program " + p}};
    if (geteuid() == 0 && !safe_for_root(p))
        return {{}, {p + " may be changed by users other than root; not running it as root"}};
    return {p, {}};
}

void report_choice(const std::vector<InputDevice>& devices, const Choice& c,
                   const Found<Framebuffer>& found) {
    const Framebuffer& fb = found.value;
    if (c.keyboard >= 0) say("keyboard " + describe(devices[c.keyboard]));
    if (c.pointer >= 0) say("pointer " + describe(devices[c.pointer]));
    else say("no pointer found: the server runs without one");
    for (const auto& p : c.passed) {
        say(std::string("passed over ") + p.kind + " " + describe(devices[p.device]) + ": " + p.reason);
    }
    if (!found.problem) {
        say("framebuffer " + fb.path + (fb.name.empty() ? "" : " \"" + fb.name + "\"") + ": " + fb.mode);
    }
}

// Every reason not to start, so that one run tells a user all they must
// change.
std::vector<Problem> preflight(const std::vector<InputDevice>& devices, const Choice& c,
                               const Found<Framebuffer>& fb) {
    std::vector<Problem> problems = c.problems;
    uid_t me = geteuid();
    if (fb.problem) problems.push_back(fb.problem);
    for (auto [what, i] : {std::pair{"keyboard", c.keyboard}, std::pair{"pointer", c.pointer}}) {
        if (i < 0 || !devices[i].open_error) continue;
        const InputDevice& d = devices[i];
        problems.push_back(access_problem(what, d.node, d.open_error, d.group, udev_pending(d.rdev), me));
    }
    if (auto s = socket_problem(drapen::SOCKET_PATH, me)) problems.push_back(s);
    return problems;
}

bool any_pending(const std::vector<InputDevice>& devices, const std::string& fb) {
    struct stat st {};
    if (stat(fb.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && udev_pending(st.st_rdev)) return true;
    return std::any_of(devices.begin(), devices.end(), [](const auto& d) { return udev_pending(d.rdev); });
}

// At boot the launcher may come before udev has set up the devices: it
// waits a while for udev rather than give advice that is soon wrong.
std::vector<InputDevice> scan_once_udev_is_done(const std::string& fb) {
    auto until = std::chrono::steady_clock::now() + UDEV_PATIENCE;
    auto devices = scan_input(Roots{});
    while ((udev_busy() || any_pending(devices, fb)) && std::chrono::steady_clock::now() < until) {
        usleep(100000);
        devices = scan_input(Roots{});
    }
    return devices;
}

// A unit that is restarted after a failure would say the same sentences at
// every try and bury the first. Where the service manager gives a runtime
// directory kept across restarts, what was said is kept there, and while
// it holds only one line says so. A start clears it.
std::string memo_path() {
    const char* dirs = std::getenv("RUNTIME_DIRECTORY");
    if (dirs == nullptr || *dirs != '/') return {};
    return std::string(dirs, std::strcspn(dirs, ":")) + "/not-started";
}

int refuse(const std::vector<Problem>& problems) {
    std::string text;
    for (const auto& p : problems) text += "drapen-launch: " + p.text + "\n";
    if (std::string memo = memo_path(); !memo.empty()) {
        std::ifstream in(memo);
        std::string before{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (before == text) {
            complain("still not starting, for the same reasons as at the try before");
            return 1;
        }
        std::ofstream(memo) << text;
    }
    std::fputs(text.c_str(), stderr);
    return 1;
}

int named(const std::vector<InputDevice>& devices, const std::string& path, const char* kind,
          std::vector<Problem>& problems) {
    if (path.empty()) return -1;
    auto found = find_named(devices, path);
    if (found.problem) problems.push_back({std::string("--") + kind + " " + found.problem.text});
    return found.value;
}

[[noreturn]] void run_server(const std::string& server, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(server.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(server.c_str(), argv.data());
    complain("cannot run " + server + ": " + std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse(argc, argv, opt) || opt.help) {
        std::fputs(USAGE, opt.help ? stdout : stderr);
        return opt.help ? 0 : 1;
    }
    // Set-user-ID would hand root to whatever the caller preloads into the
    // server; the launcher is made for root or for the user themselves.
    if (getuid() != geteuid() || getgid() != getegid()) {
        complain("refusing to run set-user-ID or set-group-ID");
        return 1;
    }
    auto devices = opt.list ? scan_input(Roots{}) : scan_once_udev_is_done(opt.fb);
    auto fb = check_framebuffer(opt.fb, geteuid());
    if (opt.list) {
        list(devices, fb);
        return 0;
    }
    std::vector<Problem> problems;
    int kb = named(devices, opt.keyboard, "keyboard", problems);
    int ptr = named(devices, opt.pointer, "pointer", problems);
    if (!problems.empty()) return refuse(problems);
    Choice choice = choose(devices, kb, ptr);
    report_choice(devices, choice, fb);
    problems = preflight(devices, choice, fb);
    auto server = find_server();
    if (server.problem) problems.push_back(server.problem);
    if (!problems.empty()) return refuse(problems);
    const InputDevice& keyboard = devices[choice.keyboard];
    PlannedNode pointer = choice.pointer >= 0
                              ? PlannedNode{devices[choice.pointer].node, devices[choice.pointer].rdev}
                              : PlannedNode{};
    ViewPlan plan{{keyboard.node, keyboard.rdev}, pointer, {fb.value.path, fb.value.rdev}};
    if (!view_is_system(plan)) {
        if (auto e = enter_view(plan)) {
            complain(e.text);
            return 1;
        }
    }
    // The launcher's own options first: what the user passes after "--"
    // comes later and so wins.
    std::vector<std::string> args;
    if (choice.pointer >= 0) {
        const InputDevice& p = devices[choice.pointer];
        PointerOptions po = pointer_options(p, udev_property(p.rdev, "LIBINPUT_CALIBRATION_MATRIX"));
        for (const auto& line : po.said) say(line);
        args = po.args;
    }
    args.insert(args.end(), opt.server_args.begin(), opt.server_args.end());
    if (auto memo = memo_path(); !memo.empty()) std::remove(memo.c_str());
    say("starting " + server.value);
    run_server(server.value, args);
}
