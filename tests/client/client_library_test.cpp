// libdrapen-client against the real server on the virtual display, and
// against a scripted peer for the segment checks: what an application gets
// from each call and each event.
#include <drapen/client.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testkit.hpp"

namespace drapen::testkit {
namespace {

// One connection, closed at the end of the test.
struct Conn {
    drapen_connection* c = nullptr;
    ~Conn() { drapen_disconnect(c); }
};

// Events until `n` have come or the time-out passes.
std::vector<drapen_event> take(drapen_connection* c, size_t n) {
    std::vector<drapen_event> got;
    auto deadline = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
        drapen_event e;
        while (got.size() < n && drapen_next_event(c, &e)) got.push_back(e);
        if (got.size() < n && drapen_dispatch(c, 100) < 0) break;
    }
    return got;
}

// Once a second greeting's ack arrives, the server has handled and sent on
// every input event written before the first.
void settle(Client& observer) { ASSERT_TRUE(observer.sync() && observer.sync()); }

struct Expected {
    int32_t type;
    int32_t x, y;
    uint32_t surface_id = 1;
};

void expect_events(const std::vector<drapen_event>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].x, want[i].x);
        EXPECT_EQ(got[i].y, want[i].y);
        EXPECT_EQ(got[i].surface_id, want[i].surface_id);
    }
}

class OnServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.wait_listening());
        ASSERT_EQ(drapen_connect(0, &conn.c), 0);
        // At (50, 40), 100 x 80: the pointer starts at (160, 120), outside.
        ASSERT_EQ(drapen_surface_create(conn.c, 50, 40, 100, 80, &surface), 0);
        ASSERT_EQ(drapen_commit(conn.c, surface), 0);
        observer = greeted_client();
    }
    Server server;
    Conn conn;
    drapen_surface* surface = nullptr;
    Client observer = Client::closed();
};

TEST(ClientConnect, WaitsForAServerThatIsStillStarting) {
    Conn none;
    EXPECT_EQ(drapen_connect(0, &none.c), -ENOENT);
    EXPECT_EQ(none.c, nullptr);

    Conn late;
    int result = 1;
    std::thread connecting([&] { result = drapen_connect(10000, &late.c); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Server server;
    connecting.join();
    ASSERT_EQ(result, 0);
    drapen_surface* s = nullptr;
    ASSERT_EQ(drapen_surface_create(late.c, 0, 0, 4, 3, &s), 0);
    EXPECT_EQ(s->stride, 16u);
    s->pixels[0] = 0x123456;
    ASSERT_EQ(drapen_commit(late.c, s), 0);
    // Returned: the pixels are on the screen.
    EXPECT_EQ(server.pixel(0, 0), 0x123456u);
}

TEST_F(OnServer, InputAheadOfAReplyIsQueuedInOrderAndNotLost) {
    for (uint16_t key : {KEY_A, KEY_B, KEY_C}) {
        ASSERT_TRUE(server.key(1, key, 1));
        ASSERT_TRUE(server.key(1, key, 0));
    }
    settle(observer);
    // All six events are in the socket ahead of these replies.
    drapen_surface* second = nullptr;
    ASSERT_EQ(drapen_surface_create(conn.c, 0, 0, 8, 8, &second), 0);
    ASSERT_EQ(drapen_commit(conn.c, second), 0);
    ASSERT_EQ(drapen_commit_nowait(conn.c, second), 0);
    auto got = take(conn.c, 7);
    ASSERT_EQ(got.size(), 7u);
    const char* texts[] = {"a", "", "b", "", "c", ""};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].type, DRAPEN_EVENT_KEY);
        EXPECT_EQ(got[i].state, i % 2 == 0);
        EXPECT_STREQ(got[i].text, texts[i]);
    }
    EXPECT_EQ(got[6].type, DRAPEN_EVENT_COMMIT_DONE);
    EXPECT_EQ(got[6].surface_id, second->id);
    EXPECT_EQ(drapen_surface_destroy(conn.c, second), 0);
}

TEST_F(OnServer, PointerInSurfaceCoordinatesWithEnterAndLeave) {
    ASSERT_TRUE(server.abs(0, ABS_X, 60));           // (60, 120): below the surface
    ASSERT_TRUE(server.abs(0, ABS_Y, 50));           // (60, 50): on it
    ASSERT_TRUE(server.key(0, BTN_LEFT, 1));
    ASSERT_TRUE(server.rel(0, REL_WHEEL, -1));
    ASSERT_TRUE(server.rel(0, REL_X, 100));          // (160, 50): beyond its right edge
    settle(observer);
    auto got = take(conn.c, 7);
    expect_events(got, {{DRAPEN_EVENT_POINTER_MOTION, 10, 80},
                        {DRAPEN_EVENT_POINTER_ENTER, 10, 10},
                        {DRAPEN_EVENT_POINTER_MOTION, 10, 10},
                        {DRAPEN_EVENT_POINTER_BUTTON, 10, 10},
                        {DRAPEN_EVENT_POINTER_WHEEL, 10, 10},
                        {DRAPEN_EVENT_POINTER_LEAVE, 110, 10},
                        {DRAPEN_EVENT_POINTER_MOTION, 110, 10}});
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[3].button, unsigned{BTN_LEFT});
    EXPECT_EQ(got[3].state, 1);
    EXPECT_EQ(got[4].wheel_y, -1);
}

TEST_F(OnServer, TouchBecomesDownMotionAndUpWhereTheFingerIs) {
    // As a touch screen reports it: BTN_TOUCH first, the position after it.
    ASSERT_TRUE(server.key(0, BTN_TOUCH, 1));
    ASSERT_TRUE(server.abs(0, ABS_X, 70));
    ASSERT_TRUE(server.abs(0, ABS_Y, 60));
    settle(observer);
    expect_events(take(conn.c, 1), {{DRAPEN_EVENT_TOUCH_DOWN, 20, 20}});
    ASSERT_TRUE(server.abs(0, ABS_X, 80));
    ASSERT_TRUE(server.key(0, BTN_TOUCH, 0));
    settle(observer);
    expect_events(take(conn.c, 2), {{DRAPEN_EVENT_TOUCH_MOTION, 30, 20}, {DRAPEN_EVENT_TOUCH_UP, 30, 20}});
}

struct KeyCase {
    uint16_t code;
    int32_t value;
    uint32_t keysym;
    const char* text;
    uint32_t modifiers;
};

void expect_keys(Server& server, Client& observer, drapen_connection* c, const std::vector<KeyCase>& cases) {
    for (const auto& k : cases) ASSERT_TRUE(server.key(1, k.code, k.value));
    settle(observer);
    auto got = take(c, cases.size());
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("key " + std::to_string(i));
        EXPECT_EQ(got[i].type, DRAPEN_EVENT_KEY);
        EXPECT_EQ(got[i].keycode, cases[i].code);
        EXPECT_EQ(got[i].state, cases[i].value != 0);
        EXPECT_EQ(got[i].repeat, cases[i].value == 2);
        EXPECT_EQ(got[i].keysym, cases[i].keysym);
        EXPECT_STREQ(got[i].text, cases[i].text);
        EXPECT_EQ(got[i].modifiers, cases[i].modifiers);
    }
}

TEST_F(OnServer, KeysCarryTheSymbolTextAndModifiersOfTheLayout) {
    // US by default: Shift makes 'A', a held key repeats, Ctrl types a control.
    expect_keys(server, observer, conn.c,
                {{KEY_LEFTSHIFT, 1, 0xffe1, "", DRAPEN_MOD_SHIFT},
                 {KEY_A, 1, 'A', "A", DRAPEN_MOD_SHIFT},
                 {KEY_A, 2, 'A', "A", DRAPEN_MOD_SHIFT},
                 {KEY_A, 0, 'A', "", DRAPEN_MOD_SHIFT},
                 {KEY_LEFTSHIFT, 0, 0xffe1, "", 0},
                 {KEY_Y, 1, 'y', "y", 0},
                 {KEY_Y, 0, 'y', "", 0},
                 {KEY_SEMICOLON, 1, ';', ";", 0},
                 {KEY_SEMICOLON, 0, ';', "", 0}});
    // German, chosen by the program: Y and Z change places, and the
    // semicolon's key types an umlaut.
    ASSERT_EQ(drapen_set_keymap(conn.c, nullptr, nullptr, "de", nullptr, nullptr), 0);
    expect_keys(server, observer, conn.c,
                {{KEY_Y, 1, 'z', "z", 0}, {KEY_Y, 0, 'z', "", 0}, {KEY_SEMICOLON, 1, 0xf6, "\xc3\xb6", 0}});
    EXPECT_EQ(drapen_set_keymap(conn.c, nullptr, nullptr, "no-such-layout", nullptr, nullptr), -ENOENT);
}

// A layout that cannot be made leaves the key code alone, never a failure.
TEST_F(OnServer, TheLayoutFollowsXkbDefaultLayout) {
    struct Case {
        const char* layout;
        KeyCase key;
    };
    for (const Case& k : {Case{"de", {KEY_Z, 1, 'y', "y", 0}}, Case{"no-such-layout", {KEY_Z, 1, 0, "", 0}}}) {
        SCOPED_TRACE(k.layout);
        drapen_disconnect(conn.c);
        conn.c = nullptr;
        ::setenv("XKB_DEFAULT_LAYOUT", k.layout, 1);
        int result = drapen_connect(0, &conn.c);
        ::unsetenv("XKB_DEFAULT_LAYOUT");
        ASSERT_EQ(result, 0);
        ASSERT_EQ(drapen_surface_create(conn.c, 50, 40, 100, 80, &surface), 0);
        expect_keys(server, observer, conn.c, {k.key});
    }
}

TEST_F(OnServer, RefusalsAndTheServersEndAreResultsNotCrashes) {
    drapen_surface* s = nullptr;
    EXPECT_EQ(drapen_surface_create(conn.c, 0, 0, 0, 10, &s), -EINVAL);
    EXPECT_EQ(drapen_surface_create(conn.c, 0, 0, 321, 10, &s), -EINVAL);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(drapen_commit(conn.c, surface), 0);  // the connection goes on

    ASSERT_TRUE(server.kill(SIGTERM));
    ASSERT_TRUE(server.wait_exit().has_value());
    int r = 0;
    for (int i = 0; i < 50 && r >= 0; ++i) r = drapen_dispatch(conn.c, 100);
    EXPECT_EQ(r, -EPIPE);
    EXPECT_EQ(drapen_commit(conn.c, surface), -EPIPE);
    EXPECT_EQ(drapen_surface_create(conn.c, 0, 0, 4, 4, &s), -EPIPE);
    EXPECT_EQ(drapen_surface_destroy(conn.c, surface), -EPIPE);
}

// A segment made by a process that is gone by the time it is used.
int segment_of_another_process(size_t size) {
    Pipe p = make_pipe();
    pid_t child = ::fork();
    if (child == 0) {
        int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        _exit(::write(p.write.get(), &id, sizeof id) == sizeof id ? 0 : 1);
    }
    int id = -1;
    if (::read(p.read.get(), &id, sizeof id) != sizeof id) id = -1;
    ::waitpid(child, nullptr, 0);
    return id;
}

// The library draws only into a segment of the peer's, large enough; it
// gives a refused one back to the server.
TEST(ClientSegments, RefusedUnlessThePeerMadeItLargeEnough) {
    struct Case {
        const char* what;
        bool peer_made;
        size_t size;
        int result;
    };
    for (const Case& k : {Case{"made by another process", false, 64, -EPERM},
                          Case{"too small", true, 60, -EMSGSIZE}}) {
        SCOPED_TRACE(k.what);
        ::unlink(SOCKET_PATH);
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr = socket_address();
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        int shmid = k.peer_made ? ::shmget(IPC_PRIVATE, k.size, IPC_CREAT | 0600)
                                : segment_of_another_process(k.size);
        ASSERT_GE(shmid, 0);

        Conn conn;
        drapen_surface* s = nullptr;
        int created = 1;
        std::thread client([&] {
            if (drapen_connect(0, &conn.c) == 0) created = drapen_surface_create(conn.c, 0, 0, 4, 4, &s);
        });
        Client peer = Client::adopt(Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
        auto hello = peer.read_record<MsgHello>();
        ASSERT_TRUE(hello);
        ASSERT_TRUE(peer.send_msg(MsgHello{{MSG_HELLO_ACK, 24, hello->hdr.seq, 0}, 0, 0}));
        auto create = peer.read_record<MsgCreateSurface>();
        ASSERT_TRUE(create);
        ASSERT_TRUE(peer.send_msg(
            MsgSurfaceCreated{{MSG_SURFACE_CREATED, 40, create->hdr.seq, 7}, HANDLE_KIND_SHM, shmid, 4, 4, 16, 64}));
        auto destroy = peer.read_record<MsgHeader>();
        client.join();
        ::shmctl(shmid, IPC_RMID, nullptr);
        EXPECT_EQ(created, k.result);
        EXPECT_EQ(s, nullptr);
        ASSERT_TRUE(destroy);
        EXPECT_EQ(destroy->op, MSG_DESTROY_SURFACE);
        EXPECT_EQ(destroy->surface_id, 7u);
    }
}

// A listener of another user on the path is no server of ours: nothing
// is sent to it.
TEST(ClientConnect, RefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    ::unlink(SOCKET_PATH);
    Pipe ready = make_pipe();
    pid_t child = ::fork();
    if (child == 0) {
        sockaddr_un addr = socket_address();
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
                  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
        (void)!::write(ready.write.get(), &ok, 1);
        int peer = ::accept(fd, nullptr, nullptr);
        char byte;
        // Tells the test whether the client sent anything before closing.
        _exit(peer >= 0 && ::read(peer, &byte, 1) == 0 ? 0 : 1);
    }
    bool ok = false;
    ASSERT_EQ(::read(ready.read.get(), &ok, 1), 1);
    ASSERT_TRUE(ok) << "the other user could not listen";
    Conn conn;
    EXPECT_EQ(drapen_connect(0, &conn.c), -EACCES);
    EXPECT_EQ(conn.c, nullptr);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client wrote to it";
}

}  // namespace
}  // namespace drapen::testkit
