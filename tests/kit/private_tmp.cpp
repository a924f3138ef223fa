// Private /tmp and IPC namespace for one test process; see private_tmp.hpp.
#include "private_tmp.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "wire.hpp"

namespace drapen::testkit {
namespace {

bool entered = false;

// The socket's name in /tmp.
constexpr const char* SOCKET_NAME = SOCKET_PATH + sizeof "/tmp/" - 1;
static_assert(std::string_view(SOCKET_PATH).starts_with("/tmp/"));

bool write_file(const char* path, const char* text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    auto n = static_cast<ssize_t>(std::strlen(text));
    bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
    ::close(fd);
    return ok;
}

// Without privilege, a user namespace that maps us to root grants the right
// to make the other two.
bool unshare_as_user() {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC) != 0) return false;
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    if (!write_file("/proc/self/uid_map", map)) return false;
    if (!write_file("/proc/self/setgroups", "deny")) return false;
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    return write_file("/proc/self/gid_map", map);
}

// The fresh /tmp must not hide what a checkout or a build keeps under the
// machine's /tmp (a CI clone often lives there): every directory of the old
// /tmp is bound back into the new one. Only new names are private, and the
// socket's always is: a test on the machine's /tmp may have made a directory
// there to make binding fail, which must not reach this one.
void bind_back_directories(int old_tmp) {
    char old_path[64];
    std::snprintf(old_path, sizeof old_path, "/proc/self/fd/%d", old_tmp);
    DIR* dir = ::opendir(old_path);
    if (dir == nullptr) return;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_type != DT_DIR || std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            std::strcmp(e->d_name, SOCKET_NAME) == 0)
            continue;
        std::string from = std::string(old_path) + "/" + e->d_name;
        std::string to = std::string("/tmp/") + e->d_name;
        if (::mkdir(to.c_str(), 0700) == 0) ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
    ::closedir(dir);
}

bool shared_tmp_asked() {
    const char* v = std::getenv("DRAPEN_TEST_SHARED_TMP");
    return v && std::strcmp(v, "1") == 0;
}

bool someone_listens() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = socket_address();
    bool live = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return live;
}

// What still holds the socket path once it was cleared: a live server, or
// what another user left there, which this one may not remove from the
// sticky /tmp. Either way no test that starts a server can run, so the
// process says why and how to mend it, once, instead of failing every test
// on the bind.
void stop_if_socket_path_held() {
    struct stat st {};
    if (::lstat(SOCKET_PATH, &st) != 0) return;
    std::string owner = std::to_string(st.st_uid);
    if (const passwd* pw = ::getpwuid(st.st_uid)) owner = pw->pw_name;
    if (S_ISSOCK(st.st_mode) && someone_listens()) {
        std::fprintf(stderr,
                     "drapen tests: a server of user %s listens on %s; the tests cannot run beside it: "
                     "end it, or run the tests where they get a private /tmp (user namespaces)\n",
                     owner.c_str(), SOCKET_PATH);
    } else {
        std::fprintf(stderr,
                     "drapen tests: %s is left there by user %s, and these tests may not remove it; "
                     "ask %s to remove it (rm %s), or run the tests where they get a private /tmp "
                     "(user namespaces)\n",
                     SOCKET_PATH, owner.c_str(), st.st_uid == 0 ? "root" : (owner + " or root").c_str(),
                     SOCKET_PATH);
    }
    std::exit(TMP_HELD_STATUS);
}

// The lock is on the /tmp directory itself: it stands for the names in it,
// and leaves no file behind. It is held until the process ends.
void share_machine_tmp() {
    std::fprintf(stderr, "drapen tests: no private /tmp (%s): taking turns on the machine's\n",
                 shared_tmp_asked() ? "DRAPEN_TEST_SHARED_TMP=1" : "namespaces refused");
    int tmp = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (tmp >= 0 && ::flock(tmp, LOCK_EX) != 0 && errno == EINTR) {
    }
    clear_socket_path();
    stop_if_socket_path_held();
    std::atexit(clear_socket_path);
}

}  // namespace

bool isolate_test_process() {
    if (enter_private_tmp()) return true;
    share_machine_tmp();
    return false;
}

bool enter_private_tmp() {
    if (entered) return true;
    if (shared_tmp_asked()) return false;
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 && !unshare_as_user()) return false;
    // Keep our mounts from propagating back to the host's /tmp.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    int old_tmp = ::open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return false;
    if (old_tmp >= 0) {
        bind_back_directories(old_tmp);
        ::close(old_tmp);
    }
    entered = true;
    return true;
}

bool in_private_tmp() { return entered; }

// A server that still listens there is not a test's, and is left alone.
void clear_socket_path() {
    struct stat st {};
    if (::lstat(SOCKET_PATH, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) ::rmdir(SOCKET_PATH);
    else if (!S_ISSOCK(st.st_mode) || !someone_listens()) ::unlink(SOCKET_PATH);
}


}  // namespace drapen::testkit
