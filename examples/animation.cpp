// An animation paced by the server: a box crossing a surface whose colour
// changes every frame. Each frame is drawn only once the server has shown
// the one before (DRAPEN_EVENT_COMMIT_DONE), so the screen never shows a
// frame half-drawn. Keys are handled in the same loop; 'q' ends it.
//
//   drapen-animation [--frames N]    end after N frames
//
// Build: c++ animation.cpp $(pkg-config --cflags --libs drapen-client)
#include <drapen/client.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t X = 20, Y = 20;
constexpr uint32_t WIDTH = 200, HEIGHT = 100, BOX = 20, BOX_Y = 40, STEP = 5;
constexpr uint32_t BOX_COLOUR = 0xFFFFFF;
constexpr std::array<uint32_t, 6> BACKGROUNDS{0xC03030, 0x30C030, 0x3030C0, 0xC0C030, 0x30C0C0, 0xC030C0};

// Frame n: background n % 6, the box at column n * STEP across and back.
void draw(drapen_surface& s, uint32_t n) {
    uint32_t travel = WIDTH - BOX, at = n * STEP % (2 * travel);
    uint32_t box_x = at < travel ? at : 2 * travel - at;
    for (uint32_t y = 0; y < s.height; ++y) {
        uint32_t* row = s.pixels + y * (s.stride / 4);
        bool box_row = y >= BOX_Y && y < BOX_Y + BOX;
        for (uint32_t x = 0; x < s.width; ++x)
            row[x] = box_row && x >= box_x && x < box_x + BOX ? BOX_COLOUR : BACKGROUNDS[n % BACKGROUNDS.size()];
    }
}

struct Animation {
    drapen_connection* conn = nullptr;
    drapen_surface* surface = nullptr;
    uint32_t frames = 0;
    bool quit = false;

    // Takes the queued events; true once the last frame is on the screen.
    bool frame_shown() {
        bool shown = false;
        drapen_event ev;
        while (drapen_next_event(conn, &ev)) {
            if (ev.type == DRAPEN_EVENT_COMMIT_DONE) shown = true;
            if (ev.type == DRAPEN_EVENT_KEY && ev.state && std::strcmp(ev.text, "q") == 0) quit = true;
        }
        return shown;
    }
};

}  // namespace

int main(int argc, char** argv) {
    uint32_t limit = argc == 3 && std::strcmp(argv[1], "--frames") == 0 ? std::atoi(argv[2]) : 0;
    Animation a;
    if (int r = drapen_connect(2000, &a.conn); r < 0) {
        std::fprintf(stderr, "animation: no server: %s\n", drapen_strerror(r));
        return 1;
    }
    if (int r = drapen_surface_create(a.conn, X, Y, WIDTH, HEIGHT, &a.surface); r < 0) {
        std::fprintf(stderr, "animation: no surface: %s\n", drapen_strerror(r));
        return 1;
    }
    int r = 0;
    while (!a.quit && (!limit || a.frames < limit)) {
        draw(*a.surface, a.frames++);
        if ((r = drapen_commit_nowait(a.conn, a.surface)) < 0) break;
        // Until this frame is shown its pixels are the server's to read.
        while (r >= 0 && !a.frame_shown()) r = drapen_dispatch(a.conn, -1);
        if (r < 0) break;
    }
    drapen_disconnect(a.conn);
    if (r < 0) {
        std::fprintf(stderr, "animation: %s\n", drapen_strerror(r));
        return 1;
    }
    std::printf("animation: %u frames%s\n", a.frames, a.quit ? ", q typed" : "");
    return 0;
}
