// drapen-demo against a scripted peer: the bytes it sends, what it draws into
// the segment it is given, the lines it prints and how it ends, for command
// lines, reply shapes and the failures a server can cause.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <grp.h>
#include <pwd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness.hpp"

namespace drapen::demotest {
namespace {

constexpr uint32_t SURFACE_ID = 7;
const std::string CONNECTED = "drapen-demo: connected, protocol v0\n";

std::string sys_line(const char* step, int err) {
    return std::string(step) + ": " + std::strerror(err) + "\n";
}

void expect_failure(const Outcome& o, const std::string& out, const std::string& err) {
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, err);
}

// Reads the hello, checks it byte for byte and acknowledges it.
void greet(Conn& c, uint32_t version = PROTOCOL_VERSION) {
    auto hello = c.read_record<MsgHello>();
    ASSERT_TRUE(hello) << "no hello";
    EXPECT_EQ(words(*hello), (std::vector<uint32_t>{MSG_HELLO, 24, 1, 0, PROTOCOL_VERSION, 0}));
    ASSERT_TRUE(c.send_msg(make_ack(version)));
}

void greet_and_read_create(Conn& c) {
    ASSERT_NO_FATAL_FAILURE(greet(c));
    ASSERT_TRUE(c.read_record<MsgCreateSurface>()) << "no create";
}

// What a correct fill leaves in the segment: a white frame with the colour
// inside over width x height, every other byte as the pattern left it.
// Empty when the segment holds exactly that, else the first wrong byte.
std::string first_wrong_byte(const Segment& seg, uint32_t width, uint32_t height, uint32_t stride,
                             uint32_t colour) {
    std::vector<unsigned char> want(seg.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = Segment::pattern(i);
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < width; ++c) {
            bool border = r == 0 || r == height - 1 || c == 0 || c == width - 1;
            uint32_t pixel = border ? 0xFFFFFF : colour;
            std::memcpy(&want[size_t{r} * stride + size_t{c} * 4], &pixel, 4);
        }
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (seg.bytes()[i] != want[i]) {
            return "byte " + std::to_string(i) + " (row " + std::to_string(i / stride) + ", byte " +
                   std::to_string(i % stride) + " of it) is " + std::to_string(seg.bytes()[i]) +
                   ", want " + std::to_string(want[i]);
        }
    }
    return "";
}

struct Served {
    std::optional<MsgCreateSurface> create;
    std::optional<MsgCommit> commit;
    bool closed_promptly = false;  // hung up within 2 s of its commit
    Outcome outcome;
};

// One whole run that a server grants: the reply describes seg with the given
// geometry, whatever the request asked for.
Served serve_one_surface(const std::vector<std::string>& args, const Segment& seg, uint32_t width,
                      uint32_t height, uint32_t stride, uint32_t version = PROTOCOL_VERSION) {
    Served run;
    Listener server;
    EXPECT_TRUE(server.ok() && seg.ok());
    DemoProcess demo(args);
    EXPECT_TRUE(demo.started());
    Conn c(server.accept());
    greet(c, version);
    run.create = c.read_record<MsgCreateSurface>();
    if (run.create && c.send_msg(make_created(SURFACE_ID, seg.id(), width, height, stride)))
        run.commit = c.read_record<MsgCommit>();
    if (run.commit) {
        auto after = c.drain_to_eof(2s);
        run.closed_promptly = after.has_value();
        EXPECT_EQ(after.value_or(0), 0u) << "sent something after the commit";
    }
    run.outcome = demo.finish();
    return run;
}

TEST(DemoRun, DefaultsDrawTheRectangleAndStayConnectedForTheWait) {
    Listener server;
    ASSERT_TRUE(server.ok());
    constexpr uint32_t W = 240, H = 160, STRIDE = 960;
    Segment seg(size_t{STRIDE} * H);
    ASSERT_TRUE(seg.ok());
    DemoProcess demo({});
    ASSERT_TRUE(demo.started());
    Conn c(server.accept());
    ASSERT_NO_FATAL_FAILURE(greet(c));

    auto create = c.read_record<MsgCreateSurface>();
    ASSERT_TRUE(create);
    EXPECT_EQ(words(*create), (std::vector<uint32_t>{MSG_CREATE_SURFACE, 32, 2, 0, W, H, 100, 80}));
    ASSERT_TRUE(c.send_msg(make_created(SURFACE_ID, seg.id(), W, H, STRIDE)));
    auto commit = c.read_record<MsgCommit>();
    ASSERT_TRUE(commit);
    const auto committed = Clock::now();
    EXPECT_EQ(words(*commit), (std::vector<uint32_t>{MSG_COMMIT, 32, 3, SURFACE_ID, 0, 0, W, H}));
    EXPECT_EQ(first_wrong_byte(seg, W, H, STRIDE, 0xC04020), "");

    // What a server sends later stays unread and changes nothing.
    MsgHeader done{MSG_COMMIT_DONE, 16, 0, SURFACE_ID};
    MsgInputEvent key{{MSG_INPUT_EVENT, 36, 0, SURFACE_ID}, 1, 30, 1, 5, 5};
    EXPECT_TRUE(c.send_msg(done) && c.send_msg(key));

    // All three lines are out right after the commit, well within the wait
    // of three seconds, and the demo still holds the connection.
    EXPECT_EQ(demo.stdout_lines(3, committed + 2s), CONNECTED +
                                        "drapen-demo: surface 7, 240x160 stride 960\n"
                                        "drapen-demo: committed 0xC04020 at 100,80\n");
    EXPECT_TRUE(c.quiet()) << "the demo left before its wait";
    auto after = c.drain_to_eof();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, 0u) << "sent something after the commit";
    EXPECT_GE(Clock::now() - committed, 2500ms);

    Outcome o = demo.finish();
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
}

// What the demo does without options; each row says only what it changes.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;  // behind "--wait 0"
    uint32_t width = 240, height = 160;  // the words of the create request
    int32_t x = 100, y = 80;
    uint32_t colour = 0xC04020;  // of the pixels, and in the commit line
};

class DemoOptions : public testing::TestWithParam<OptionCase> {};

// Every row also exits at once: its effective wait is 0.
TEST_P(DemoOptions, RequestPixelsAndCommitLineFollowTheCommandLine) {
    const OptionCase& p = GetParam();
    std::vector<std::string> args{"--wait", "0"};
    args.insert(args.end(), p.args.begin(), p.args.end());
    Segment seg(3 * 12);
    Served run = serve_one_surface(args, seg, 3, 3, 12);

    ASSERT_TRUE(run.create);
    EXPECT_EQ(words(*run.create),
              (std::vector<uint32_t>{MSG_CREATE_SURFACE, 32, 2, 0, p.width, p.height,
                                     static_cast<uint32_t>(p.x), static_cast<uint32_t>(p.y)}));
    ASSERT_TRUE(run.commit);
    EXPECT_EQ(seg.pixel(12 + 4), p.colour);
    EXPECT_TRUE(run.closed_promptly) << "did not exit at once";
    EXPECT_EQ(run.outcome.status, 0);
    char commit_line[64];
    std::snprintf(commit_line, sizeof commit_line, "drapen-demo: committed 0x%06X at %d,%d\n", p.colour, p.x, p.y);
    EXPECT_EQ(run.outcome.out, CONNECTED + "drapen-demo: surface 7, 3x3 stride 12\n" + commit_line);
    EXPECT_EQ(run.outcome.err, "");
}

constexpr int32_t I32_MAX = 2147483647;
constexpr int32_t I32_MIN = -I32_MAX - 1;

INSTANTIATE_TEST_SUITE_P(
    CommandLines, DemoOptions,
    testing::Values(
        OptionCase{.name = "Defaults"},
        // An option without enough values is passed over by itself.
        OptionCase{.name = "ColourLast", .args = {"--colour"}},
        OptionCase{.name = "AtWithOneValueAtTheEnd", .args = {"--at", "5"}},
        OptionCase{.name = "SizeShortAfterColour", .args = {"--colour", "5", "--size", "9"}, .colour = 5},
        OptionCase{.name = "WaitLast", .args = {"--wait"}},
        // Values are taken whatever they look like.
        OptionCase{.name = "ValueIsNeverAnOption", .args = {"--at", "--size", "7"}, .x = 0, .y = 7},
        OptionCase{.name = "OptionTakenAsSizeValue", .args = {"--size", "9", "--colour", "5"},
                   .width = 9, .height = 0},
        // A later occurrence replaces an earlier one.
        OptionCase{.name = "LaterSizeWins", .args = {"--size", "10", "20", "--size", "30", "40"},
                   .width = 30, .height = 40},
        OptionCase{.name = "LaterAtWins", .args = {"--at", "1", "2", "--at", "3", "4"}, .x = 3, .y = 4},
        OptionCase{.name = "LaterWaitWins", .args = {"--wait", "9", "--wait", " +0x9"}},
        OptionCase{.name = "UnknownAndMiscasedPassedOver", .args = {"foo", "--colour", "7", "-", "--COLOUR", "8", "--color", "9", "--colour=6"},
                   .colour = 7},
        // --colour: prefix chooses the base; minus wraps; only 32 bits used.
        OptionCase{.name = "ColourOctal", .args = {"--colour", "010"}, .colour = 8},
        OptionCase{.name = "ColourOctalStopsAtEight", .args = {"--colour", "0789"}, .colour = 7},
        OptionCase{.name = "ColourDecimal", .args = {"--colour", "255"}, .colour = 0xFF},
        OptionCase{.name = "ColourHex", .args = {"--colour", "0xff00"}, .colour = 0xFF00},
        OptionCase{.name = "ColourUpperHexPrefix", .args = {"--colour", "0XaB"}, .colour = 0xAB},
        OptionCase{.name = "ColourWithoutDigits", .args = {"--colour", "red"}, .colour = 0},
        OptionCase{.name = "ColourHexPrefixWithoutDigits", .args = {"--colour", "0xg1"}, .colour = 0},
        OptionCase{.name = "ColourStopsAtNonDigit", .args = {"--colour", "12ab"}, .colour = 12},
        OptionCase{.name = "ColourTopByteKept", .args = {"--colour", "0xAB123456"}, .colour = 0xAB123456},
        OptionCase{.name = "ColourAbove32Bits", .args = {"--colour", "0x1234567890"}, .colour = 0x34567890},
        OptionCase{.name = "ColourBeyond64BitsKeepsLowBits", .args = {"--colour", "0x123456789ABCDEF0FEDCBA98"},
                   .colour = 0xFEDCBA98},
        OptionCase{.name = "ColourNegative", .args = {"--colour", "-1"}, .colour = 0xFFFFFFFF},
        OptionCase{.name = "ColourNegativeHex", .args = {"--colour", "-0x10"}, .colour = 0xFFFFFFF0},
        OptionCase{.name = "ColourSpaceAndPlus", .args = {"--colour", " \t+0x7f"}, .colour = 0x7F},
        // --at and --size: signed decimal only; sizes go out as unsigned words.
        OptionCase{.name = "AtSpaceAndSigns", .args = {"--at", " -12", "\n+34"}, .x = -12, .y = 34},
        OptionCase{.name = "AtStopsAtNonDigit", .args = {"--at", "12px", "3.9"}, .x = 12, .y = 3},
        OptionCase{.name = "AtIsDecimalOnly", .args = {"--at", "0x10", "010"}, .x = 0, .y = 10},
        OptionCase{.name = "AtSignWithoutDigits", .args = {"--at", "-", "+ 5"}, .x = 0, .y = 0},
        OptionCase{.name = "SizeNegativeAndZero", .args = {"--size", "-1", "0"},
                   .width = 0xFFFFFFFF, .height = 0},
        // Beyond the 32-bit signed range a value is clamped to its nearest end.
        OptionCase{.name = "AtBeyond32BitsClamps", .args = {"--at", "99999999999999999999999", "-2147483649"},
                   .x = I32_MAX, .y = I32_MIN},
        OptionCase{.name = "SizeBeyond32BitsClamps", .args = {"--size", "4294967296", "-4294967296"},
                   .width = 0x7FFFFFFF, .height = 0x80000000},
        OptionCase{.name = "AtExtremesKept", .args = {"--at", "2147483647", "-2147483648"},
                   .x = I32_MAX, .y = I32_MIN}),
    [](const testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

struct FillCase {
    const char* name;
    uint32_t width, height, stride;  // of the reply; the request is 240 x 160
};

class DemoFill : public testing::TestWithParam<FillCase> {};

TEST_P(DemoFill, DrawsAndCommitsTheReplysAreaOnly) {
    const FillCase& p = GetParam();
    // A spare row and more behind the reply's last one: writing past its
    // height, or by the request's size, shows there.
    Segment seg(size_t{p.stride} * (p.height + 1) + 64);
    Served run = serve_one_surface({"--wait", "0", "--colour", "0xAB123456"}, seg, p.width, p.height,
                                p.stride, 2);

    ASSERT_TRUE(run.commit);
    EXPECT_EQ(words(*run.commit),
              (std::vector<uint32_t>{MSG_COMMIT, 32, 3, SURFACE_ID, 0, 0, p.width, p.height}));
    EXPECT_EQ(first_wrong_byte(seg, p.width, p.height, p.stride, 0xAB123456), "");
    EXPECT_EQ(run.outcome.status, 0);
    EXPECT_EQ(run.outcome.out, "drapen-demo: connected, protocol v2\n"
                               "drapen-demo: surface 7, " +
                                   std::to_string(p.width) + "x" + std::to_string(p.height) +
                                   " stride " + std::to_string(p.stride) +
                                   "\n"
                                   "drapen-demo: committed 0xAB123456 at 100,80\n");
}

INSTANTIATE_TEST_SUITE_P(
    ReplyShapes, DemoFill,
    testing::Values(FillCase{"StrideWiderThanRow", 5, 4, 32},  // 12 bytes behind each row
                    FillCase{"OnePixel", 1, 1, 4},             // all white
                    FillCase{"TwoByTwo", 2, 2, 8},             // all white
                    FillCase{"ThreeByThree", 3, 3, 12},        // one coloured pixel
                    FillCase{"OneColumn", 1, 5, 4},            // all white
                    FillCase{"TwoRows", 5, 2, 20},             // all white
                    FillCase{"NoWidth", 0, 3, 16},             // nothing written
                    FillCase{"NoHeight", 4, 0, 16}),           // nothing written
    [](const testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::function<void(Conn&, Segment&)> serve;  // the peer's part once connected
    std::string out;
    std::string err;
};

class DemoFailure : public testing::TestWithParam<FailureCase> {};

// The connection stays open until the demo has gone unless a row closes it,
// so a demo that waits for more than it should hangs into the deadline.
TEST_P(DemoFailure, EndsWithItsLineAndStatusOne) {
    const FailureCase& p = GetParam();
    Listener server;
    ASSERT_TRUE(server.ok());
    Segment seg(3 * 12);
    ASSERT_TRUE(seg.ok());
    DemoProcess demo({"--wait", "0"});
    ASSERT_TRUE(demo.started());
    Conn c(server.accept());
    p.serve(c, seg);
    expect_failure(demo.finish(), p.out, p.err);
}

void read_hello(Conn& c) { EXPECT_TRUE(c.read_record<MsgHello>()) << "no hello"; }

MsgSurfaceCreated reply_for(const Segment& seg) { return make_created(SURFACE_ID, seg.id(), 3, 3, 12); }

const std::string NO_ACK = "drapen-demo: no hello ack\n";
const std::string NO_REPLY = "drapen-demo: no reply to create\n";

INSTANTIATE_TEST_SUITE_P(
    PeerFaults, DemoFailure,
    testing::Values(
        FailureCase{"ClosedBeforeAck",
                    [](Conn& c, Segment&) {
                        read_hello(c);
                        c.close();
                    },
                    "", NO_ACK},
        FailureCase{"ClosedDuringAck",
                    [](Conn& c, Segment&) {
                        read_hello(c);
                        MsgHello ack = make_ack();
                        EXPECT_TRUE(c.send(&ack, 12));
                        c.close();
                    },
                    "", NO_ACK},
        FailureCase{"ErrorInPlaceOfAck",
                    [](Conn& c, Segment&) {
                        read_hello(c);
                        EXPECT_TRUE(c.send_msg(make_error(1, EPROTONOSUPPORT)));
                    },
                    "", NO_ACK},
        FailureCase{"AckWithWrongOp",
                    [](Conn& c, Segment&) {
                        read_hello(c);
                        MsgHello ack = make_ack();
                        ack.hdr.op = MSG_HELLO;
                        EXPECT_TRUE(c.send_msg(ack));
                    },
                    "", NO_ACK},
        FailureCase{"ClosedBeforeCreateReply",
                    [](Conn& c, Segment&) {
                        greet_and_read_create(c);
                        c.close();
                    },
                    CONNECTED, NO_REPLY},
        FailureCase{"ClosedAfterReplyHeader",
                    [](Conn& c, Segment& seg) {
                        greet_and_read_create(c);
                        MsgSurfaceCreated r = reply_for(seg);
                        EXPECT_TRUE(c.send(&r, 16));
                        c.close();
                    },
                    CONNECTED, NO_REPLY},
        FailureCase{"ClosedDuringReplyBody",
                    [](Conn& c, Segment& seg) {
                        greet_and_read_create(c);
                        MsgSurfaceCreated r = reply_for(seg);
                        EXPECT_TRUE(c.send(&r, 30));
                        c.close();
                    },
                    CONNECTED, NO_REPLY},
        // Only the 24-byte error arrives: reading 40 would hang.
        FailureCase{"CreateRefused",
                    [](Conn& c, Segment&) {
                        greet_and_read_create(c);
                        EXPECT_TRUE(c.send_msg(make_error(2, EINVAL)));
                    },
                    CONNECTED, "drapen-demo: create refused (op 132)\n"},
        FailureCase{"CreateAnsweredWithOtherOp",
                    [](Conn& c, Segment&) {
                        greet_and_read_create(c);
                        EXPECT_TRUE(c.send_msg(MsgHeader{MSG_COMMIT_DONE, 16, 0, SURFACE_ID}));
                    },
                    CONNECTED, "drapen-demo: create refused (op 130)\n"},
        FailureCase{"WrongHandleKind",
                    [](Conn& c, Segment& seg) {
                        greet_and_read_create(c);
                        MsgSurfaceCreated r = reply_for(seg);
                        r.handle_kind = 2;
                        EXPECT_TRUE(c.send_msg(r));
                    },
                    CONNECTED, "drapen-demo: unexpected handle kind 2\n"},
        FailureCase{"SegmentGone",
                    [](Conn& c, Segment& seg) {
                        greet_and_read_create(c);
                        seg.remove();
                        EXPECT_TRUE(c.send_msg(reply_for(seg)));
                    },
                    CONNECTED, sys_line("shmat", EINVAL)},
        // The peer stops reading before the demo's next request: that send
        // meets a closed connection and must fail, not kill the demo.
        FailureCase{"PeerGoneBeforeCreate",
                    [](Conn& c, Segment&) {
                        read_hello(c);
                        c.stop_reading();
                        EXPECT_TRUE(c.send_msg(make_ack()));
                    },
                    CONNECTED, sys_line("write create", EPIPE)},
        FailureCase{"PeerGoneBeforeCommit",
                    [](Conn& c, Segment& seg) {
                        greet_and_read_create(c);
                        c.stop_reading();
                        EXPECT_TRUE(c.send_msg(reply_for(seg)));
                    },
                    CONNECTED + "drapen-demo: surface 7, 3x3 stride 12\n",
                    sys_line("write commit", EPIPE)}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(DemoConnect, WithoutAListenerNamesTheSocketAndTheReason) {
    {
        SCOPED_TRACE("nothing at the path");
        ::unlink(SOCKET_PATH);
        DemoProcess demo({"--wait", "0"});
        expect_failure(demo.finish(), "",
                       std::string("drapen-demo: connect /tmp/drapen.sock: ") + std::strerror(ENOENT) +
                           "\n");
    }
    {
        SCOPED_TRACE("a socket file that nobody listens on");
        Fd bound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un addr = socket_address();
        ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        DemoProcess demo({"--wait", "0"});
        expect_failure(demo.finish(), "",
                       std::string("drapen-demo: connect /tmp/drapen.sock: ") +
                           std::strerror(ECONNREFUSED) + "\n");
        ::unlink(SOCKET_PATH);
    }
}

// Another user may listen on the path while no server runs: the demo sends
// that process nothing, says whose it is, and fails.
TEST(DemoConnect, RefusesAListenerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user here";
    Listener squatter(65534);
    ASSERT_TRUE(squatter.ok());
    DemoProcess demo({"--wait", "0"});
    Conn peer = squatter.accept();
    ASSERT_GE(peer.fd(), 0);
    const passwd* user = ::getpwuid(65534);
    expect_failure(demo.finish(), "",
                   std::string("drapen-demo: /tmp/drapen.sock is served by user ") + (user ? user->pw_name : "?") +
                       " (uid 65534), not by this user\n");
    EXPECT_TRUE(peer.wait_closed()) << "the demo sent the other user's process something";
}

// The two failures no peer can cause on time are provoked by stopping the
// demo at the system call in question.
TEST(DemoTraced, SocketThatCannotBeMadeShowsTheSystemError) {
    // A sanitized demo's leak check at exit would need a descriptor too.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string options = std::string(asan ? asan : "") + ":detect_leaks=0";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
    DemoProcess demo({"--wait", "0"}, {}, true);
    if (!demo.started()) GTEST_SKIP() << "ptrace is not available here";
    ASSERT_TRUE(demo.stop_at_syscall(SYS_socket));
    // Descriptors 0 to 2 are taken: no room for another.
    const rlimit none{3, 3};
    ASSERT_EQ(::prlimit(demo.pid(), RLIMIT_NOFILE, &none, nullptr), 0);
    demo.release();
    expect_failure(demo.finish(), "", sys_line("socket", EMFILE));
}

TEST(DemoTraced, HelloToAPeerThatHasClosedShowsBrokenPipe) {
    Listener server;
    ASSERT_TRUE(server.ok());
    DemoProcess demo({"--wait", "0"}, {}, true);
    if (!demo.started()) GTEST_SKIP() << "ptrace is not available here";
    ASSERT_TRUE(demo.stop_at_syscall(SYS_sendto));  // connected, hello not yet sent
    {
        Conn peer = server.accept();
        ASSERT_GE(peer.fd(), 0);
    }
    demo.release();
    expect_failure(demo.finish(), "", sys_line("write hello", EPIPE));
}

// A copy of the demo that every user may run, in a directory of its own:
// the build tree may lie where another user cannot reach it (a checkout in
// a home directory of mode 0700). Removed with the object.
class DemoCopy {
public:
    DemoCopy() {
        char dir[] = "/tmp/drapen-demo-copy-XXXXXX";
        if (!::mkdtemp(dir)) return;
        dir_ = dir;
        path_ = dir_ + "/drapen-demo";
        std::error_code ec;
        std::filesystem::copy_file(DRAPEN_DEMO_PATH, path_, ec);
        if (ec || ::chmod(dir_.c_str(), 0755) != 0 || ::chmod(path_.c_str(), 0755) != 0) path_.clear();
    }
    ~DemoCopy() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    DemoCopy(const DemoCopy&) = delete;
    DemoCopy& operator=(const DemoCopy&) = delete;
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string dir_, path_;
};

// True when this process's users are a mapping of a parent namespace's:
// its root is then not the machine's.
bool in_user_namespace() {
    std::ifstream map("/proc/self/uid_map");
    uint64_t inside = 0, outside = 0, count = 0;
    map >> inside >> outside >> count;
    return !(inside == 0 && outside == 0 && count == 4294967295u);
}

// The server makes its segments for its own user only.
TEST(DemoSegment, AnotherUsersSegmentCannotBeAttached) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the demo as another user";
    Listener server(65534);  // a server of the demo's own user, but a segment of root's
    ASSERT_TRUE(server.ok());
    Segment seg(3 * 12);
    ASSERT_TRUE(seg.ok());
    DemoCopy copy;
    ASSERT_FALSE(copy.path().empty()) << "cannot copy " << DRAPEN_DEMO_PATH << " to /tmp";
    // Runs the copy as user and group 65534 (nobody); returns only if that
    // fails.
    DemoProcess demo({"--wait", "0"}, [&copy] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return false;
        std::string wait = "--wait", zero = "0", program = copy.path();
        char* argv[] = {program.data(), wait.data(), zero.data(), nullptr};
        ::execv(argv[0], argv);
        return false;
    });
    if (!demo.started()) {
        if (in_user_namespace())
            GTEST_SKIP() << "root of a user namespace here (an ordinary user's run), where user 65534 is not mapped";
        FAIL() << "cannot run the demo as user 65534";
    }
    Conn c(server.accept());
    ASSERT_NO_FATAL_FAILURE(greet_and_read_create(c));
    EXPECT_TRUE(c.send_msg(reply_for(seg)));
    expect_failure(demo.finish(), CONNECTED, sys_line("shmat", EACCES));
}

}  // namespace
}  // namespace drapen::demotest
