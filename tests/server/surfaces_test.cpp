// Surfaces through the real server: the create, commit and destroy replies
// and their errors, ids and stacking, and the pixels that reach the screen.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/shm.h>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {


class Surfaces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.wait_listening());
        client.emplace(greeted_client());
    }
    Client& c() { return *client; }
    // A created surface with every pixel set to `colour`, committed.
    MsgSurfaceCreated show(Client& who, uint32_t w, uint32_t h, int32_t x, int32_t y, uint32_t colour) {
        auto created = create(who, w, h, x, y);
        auto shared = SharedSurface::attach(created);
        EXPECT_TRUE(shared);
        if (shared) shared->fill(colour);
        EXPECT_TRUE(commit(who, created.hdr.surface_id));
        EXPECT_TRUE(who.sync());
        return created;
    }
    Server server{{.screen = {.width = 320, .height = 240}}};
    std::optional<Client> client;  // slot 0, greeted
};

TEST_F(Surfaces, CreateReplyAndLogLine) {
    auto created = create(c(), 240, 160, 100, 80, 9);
    EXPECT_EQ(created.hdr.op, MSG_SURFACE_CREATED);
    EXPECT_EQ(created.hdr.len, 40u);
    EXPECT_EQ(created.hdr.seq, 9u);
    EXPECT_EQ(created.hdr.surface_id, 1u);
    EXPECT_EQ(created.handle_kind, HANDLE_KIND_SHM);
    EXPECT_EQ(created.width, 240u);
    EXPECT_EQ(created.height, 160u);
    EXPECT_EQ(created.stride, 960u);
    EXPECT_EQ(created.size, 240u * 160u * 4u);
    EXPECT_TRUE(server.wait_output("drapen: surface 1 240x160 at 100,80 for client 0 (shm " +
                                   std::to_string(created.shmid) + ")\n"));
    // The segment is private to the server's user and zero-filled.
    shmid_ds ds{};
    ASSERT_EQ(::shmctl(created.shmid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.shm_segsz, 240u * 160u * 4u);
    auto shared = SharedSurface::attach(created);
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->get(0, 0), 0u);
    EXPECT_EQ(shared->get(239, 159), 0u);
}

// Requests refused while the connection stays: the MSG_ERROR and nothing else.
TEST_F(Surfaces, RefusedCreates) {
    struct Row {
        uint32_t w, h;
    };
    for (Row r : {Row{0, 10}, Row{10, 0}, Row{321, 10}, Row{10, 241}, Row{0xFFFFFFFF, 1}}) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        ASSERT_TRUE(c().send_msg(make_create(30, r.w, r.h, 0, 0)));
        EXPECT_TRUE(next_is_error(c(), 30, EINVAL));
    }
    MsgHeader short_create{MSG_CREATE_SURFACE, 28, 31, 0};
    std::vector<uint8_t> bytes(28, 0);
    std::memcpy(bytes.data(), &short_create, sizeof short_create);
    ASSERT_TRUE(c().send(bytes));
    EXPECT_TRUE(next_is_error(c(), 31, EINVAL));
    // None of them consumed an id.
    EXPECT_EQ(create(c(), 320, 240, 0, 0).hdr.surface_id, 1u);  // exactly the screen is fine
}

TEST_F(Surfaces, IdsGrowAndAreNeverReused) {
    auto first = create(c(), 10, 10, 0, 0);
    ASSERT_TRUE(c().send_msg(make_destroy(1, first.hdr.surface_id)));
    auto second = create(c(), 10, 10, 0, 0);
    EXPECT_EQ(first.hdr.surface_id, 1u);
    EXPECT_EQ(second.hdr.surface_id, 2u);
    // The removed id is simply unknown now.
    ASSERT_TRUE(c().send_msg(make_commit(7, first.hdr.surface_id)));
    EXPECT_TRUE(next_is_error(c(), 7, ENOENT));
}

TEST_F(Surfaces, CommitRepliesAndErrors) {
    auto created = create(c(), 10, 10, 0, 0);
    ASSERT_TRUE(c().send_msg(make_commit(7, created.hdr.surface_id)));
    auto msg = c().read_msg();
    ASSERT_TRUE(msg);
    auto done = decode<MsgHeader>(*msg);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->op, MSG_COMMIT_DONE);
    EXPECT_EQ(done->len, 16u);
    EXPECT_EQ(done->seq, 0u);  // not the request's
    EXPECT_EQ(done->surface_id, created.hdr.surface_id);
    // A header-only commit is accepted alike.
    MsgHeader bare{MSG_COMMIT, 16, 8, created.hdr.surface_id};
    ASSERT_TRUE(c().send_msg(bare));
    msg = c().read_msg();
    ASSERT_TRUE(msg);
    EXPECT_EQ(header_of(*msg).op, MSG_COMMIT_DONE);
    ASSERT_TRUE(c().send_msg(make_commit(9, 999)));
    EXPECT_TRUE(next_is_error(c(), 9, ENOENT));
}

// MSG_COMMIT_DONE leaves after the repaint that shows the commit: a client
// that draws its next frame as soon as the reply arrives never has a frame
// copied half-drawn, and the screen already shows the frame it committed.
// Each frame is one colour; the surface is read back from the framebuffer
// at every reply, before the next frame is drawn. The surface is large, so
// that a reply sent ahead of its repaint is read back before the repaint is
// done, and it keeps clear of the pointer at the centre of the screen.
TEST(CommitDone, TheFrameIsShownAndTheServerIsDoneWithIt) {
    constexpr uint32_t SCREEN_W = 1280, SCREEN_H = 720, W = 600, H = 700, FRAMES = 200;
    Server server({.screen = {.width = SCREEN_W, .height = SCREEN_H}});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    auto created = create(c, W, H, 0, 0);
    auto shared = SharedSurface::attach(created);
    ASSERT_TRUE(shared);
    uint32_t stride = server.devices().screen().stride();
    int torn = 0;
    for (uint32_t frame = 1; frame <= FRAMES; ++frame) {
        uint32_t colour = frame % 2 ? 0x00C000 : 0x0000C0;
        shared->fill(colour);
        ASSERT_TRUE(commit(c, created.hdr.surface_id));
        std::vector<uint8_t> fb = server.devices().raw();
        ASSERT_GE(fb.size(), size_t{stride} * H);
        for (uint32_t y = 0; y < H; ++y) {
            std::vector<uint32_t> row(W);
            std::memcpy(row.data(), fb.data() + size_t{y} * stride, size_t{W} * 4);
            if (std::any_of(row.begin(), row.end(), [&](uint32_t p) { return p != colour; })) {
                ++torn;
                break;
            }
        }
    }
    EXPECT_EQ(torn, 0) << "of " << FRAMES << " frames, read back when their MSG_COMMIT_DONE came";
}

// Another client's surface is refused like an unknown id, and a destroy of
// it does nothing.
TEST_F(Surfaces, OtherClientsSurfaceIsUnknown) {
    Client other = greeted_client();
    auto theirs = show(other, 20, 20, 0, 0, 0x00FF00);
    ASSERT_TRUE(c().send_msg(make_commit(4, theirs.hdr.surface_id)));
    EXPECT_TRUE(next_is_error(c(), 4, ENOENT));
    ASSERT_TRUE(c().send_msg(make_destroy(5, theirs.hdr.surface_id)));
    ASSERT_TRUE(c().sync());  // no reply came before the ack
    EXPECT_TRUE(commit(other, theirs.hdr.surface_id));
    EXPECT_TRUE(other.sync());
    EXPECT_EQ(server.pixel(5, 5), 0x00FF00u);
}

TEST_F(Surfaces, AllSlotsInUseIsENOSPCEvenForABadSize) {
    for (uint32_t i = 0; i < 32; ++i) create(c(), 1, 1, static_cast<int32_t>(i), 0, i);
    ASSERT_TRUE(c().send_msg(make_create(50, 0, 0, 0, 0)));
    EXPECT_TRUE(next_is_error(c(), 50, ENOSPC));
    ASSERT_TRUE(c().send_msg(make_create(51, 5, 5, 0, 0)));
    EXPECT_TRUE(next_is_error(c(), 51, ENOSPC));
    EXPECT_EQ(shm_segments(server.pid()).size(), 32u);
}

// New surfaces are black until drawn; committed pixels show; surfaces are
// clipped at every edge, and a higher slot covers a lower one.
TEST_F(Surfaces, PixelsOnTheScreen) {
    auto black = create(c(), 30, 30, 10, 10);
    ASSERT_TRUE(c().sync());
    EXPECT_EQ(server.pixel(10, 10), 0u);
    EXPECT_EQ(server.pixel(39, 39), 0u);
    EXPECT_EQ(server.pixel(40, 40), BACKGROUND);
    show(c(), 40, 40, -20, -20, 0xAA0000);   // top-left corner
    show(c(), 40, 40, 300, 220, 0x00AA00);   // bottom-right corner
    show(c(), 40, 40, -1000, 50, 0x0000AA);  // wholly off screen
    auto over = show(c(), 20, 20, 20, 20, 0xCCCCCC);  // covers the black one
    EXPECT_EQ(server.pixel(0, 0), 0xAA0000u);
    EXPECT_EQ(server.pixel(19, 19), 0xAA0000u);
    EXPECT_EQ(server.pixel(20, 19), 0u);
    EXPECT_EQ(server.pixel(319, 239), 0x00AA00u);
    EXPECT_EQ(server.pixel(300, 220), 0x00AA00u);
    EXPECT_EQ(server.pixel(299, 220), BACKGROUND);
    EXPECT_EQ(server.pixel(25, 25), 0xCCCCCCu);
    EXPECT_EQ(server.pixel(39, 39), 0xCCCCCCu);
    EXPECT_EQ(server.pixel(12, 25), 0u);  // black, uncovered
    (void)black;
    (void)over;
}

// Stacking is by slot, not by creation: a surface created into a freed low
// slot goes beneath the others.
TEST_F(Surfaces, NewSurfaceInAFreedSlotGoesBeneath) {
    auto s0 = show(c(), 50, 50, 0, 0, 0x111111);
    show(c(), 50, 50, 10, 10, 0x222222);
    ASSERT_TRUE(c().send_msg(make_destroy(1, s0.hdr.surface_id)));
    show(c(), 50, 50, 20, 20, 0x333333);  // takes slot 0
    EXPECT_EQ(server.pixel(25, 25), 0x222222u);
    EXPECT_EQ(server.pixel(65, 65), 0x333333u);
    EXPECT_EQ(server.pixel(5, 5), BACKGROUND);  // the destroyed one is gone
}

// A commit repaints the whole surface, whatever area it names, and only
// committed (or otherwise damaged) pixels are shown anew.
TEST_F(Surfaces, CommitShowsTheWholeSurface) {
    auto created = show(c(), 40, 40, 0, 0, 0x101010);
    auto shared = SharedSurface::attach(created);
    ASSERT_TRUE(shared);
    shared->fill(0x202020);
    ASSERT_TRUE(c().sync());
    EXPECT_EQ(server.pixel(30, 30), 0x101010u);  // drawn but not committed
    MsgCommit small = make_commit(3, created.hdr.surface_id);
    small.width = small.height = 10;
    ASSERT_TRUE(c().send_msg(small));
    ASSERT_TRUE(c().read_msg());
    ASSERT_TRUE(c().sync());
    EXPECT_EQ(server.pixel(30, 30), 0x202020u);
}

// A departing client's surfaces are released: their area shows the
// background again with the next repaint, and their segments are gone.
TEST_F(Surfaces, HangUpReleasesSurfaces) {
    Client other = greeted_client();
    show(other, 30, 30, 100, 100, 0x445566);
    show(other, 30, 30, 140, 100, 0x445566);
    EXPECT_EQ(shm_segments(server.pid()).size(), 2u);
    other.close();
    ASSERT_TRUE(server.wait_output("drapen: client 1 gone\n"));
    EXPECT_TRUE(shm_segments(server.pid()).empty());
    show(c(), 1, 1, 0, 0, 0);  // any repaint shows the released area
    EXPECT_EQ(server.pixel(110, 110), BACKGROUND);
    EXPECT_EQ(server.pixel(150, 110), BACKGROUND);
}

TEST_F(Surfaces, DestroyRepaintsTheArea) {
    auto created = show(c(), 30, 30, 100, 100, 0x445566);
    ASSERT_TRUE(c().send_msg(make_destroy(1, created.hdr.surface_id)));
    ASSERT_TRUE(c().sync());
    EXPECT_EQ(server.pixel(110, 110), BACKGROUND);
    EXPECT_TRUE(shm_segments(server.pid()).empty());
}

}  // namespace
}  // namespace drapen::testkit
