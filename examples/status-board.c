/* A status board: a small panel whose seconds counter, in seven-segment
 * digits, is redrawn once a second while the rest stays as first drawn.
 * It waits on its own timer and on the server's descriptor in one poll,
 * and ends when 'q' is typed or the server goes.
 *
 *   drapen-status-board [--ticks N]    stop counting after N seconds
 *
 * Build: cc status-board.c $(pkg-config --cflags --libs drapen-client) */
#define _POSIX_C_SOURCE 200809L /* CLOCK_MONOTONIC under -std=c99 */
#include <drapen/client.h>

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <unistd.h>

enum { WIDTH = 160, HEIGHT = 64, HEADER = 12 };
enum { DIGITS = 3, DIGIT_X = 20, DIGIT_Y = 20, DIGIT_W = 20, DIGIT_H = 36, DIGIT_GAP = 30, SEG = 4 };
static const uint32_t BACKGROUND = 0x202830, TITLE = 0x3070C0, LIT = 0x40E070, UNLIT = 0x303840;

/* Segments a to g of each digit, as bits 0 to 6. */
static const unsigned char SEGMENTS[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

static void fill(drapen_surface *s, int x, int y, int w, int h, uint32_t colour) {
    for (int row = y; row < y + h; ++row)
        for (int col = x; col < x + w; ++col) s->pixels[row * (s->stride / 4) + col] = colour;
}

static void draw_digit(drapen_surface *s, int x, int y, int digit) {
    const int half = DIGIT_H / 2;
    /* x, y, w, h of segments a to g */
    const int seg[7][4] = {{x, y, DIGIT_W, SEG},
                           {x + DIGIT_W - SEG, y, SEG, half},
                           {x + DIGIT_W - SEG, y + half, SEG, half},
                           {x, y + DIGIT_H - SEG, DIGIT_W, SEG},
                           {x, y + half, SEG, half},
                           {x, y, SEG, half},
                           {x, y + half - SEG / 2, DIGIT_W, SEG}};
    fill(s, x, y, DIGIT_W, DIGIT_H, BACKGROUND);
    for (int i = 0; i < 7; ++i)
        fill(s, seg[i][0], seg[i][1], seg[i][2], seg[i][3], SEGMENTS[digit] >> i & 1 ? LIT : UNLIT);
}

/* The part that changes: the counter. */
static void draw_counter(drapen_surface *s, unsigned seconds) {
    for (int i = DIGITS - 1; i >= 0; --i, seconds /= 10) draw_digit(s, DIGIT_X + i * DIGIT_GAP, DIGIT_Y, seconds % 10);
}

/* Takes the queued events; returns 1 once 'q' was typed. */
static int quit_typed(drapen_connection *conn) {
    drapen_event ev;
    int quit = 0;
    while (drapen_next_event(conn, &ev))
        if (ev.type == DRAPEN_EVENT_KEY && ev.state && strcmp(ev.text, "q") == 0) quit = 1;
    return quit;
}

int main(int argc, char **argv) {
    unsigned ticks = argc == 3 && strcmp(argv[1], "--ticks") == 0 ? (unsigned)atoi(argv[2]) : 0;
    drapen_connection *conn;
    drapen_surface *board;
    int r = drapen_connect(2000, &conn);
    if (r < 0) {
        fprintf(stderr, "status-board: no server: %s\n", drapen_strerror(r));
        return 1;
    }
    if ((r = drapen_surface_create(conn, 10, 10, WIDTH, HEIGHT, &board)) < 0) {
        fprintf(stderr, "status-board: no surface: %s\n", drapen_strerror(r));
        return 1;
    }
    fill(board, 0, 0, WIDTH, HEIGHT, BACKGROUND);
    fill(board, 0, 0, WIDTH, HEADER, TITLE);
    draw_counter(board, 0);
    if ((r = drapen_commit(conn, board)) < 0) return 1;
    printf("status-board: shown\n");
    fflush(stdout);

    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    struct itimerspec second = {{1, 0}, {1, 0}};
    timerfd_settime(timer, 0, &second, NULL);
    unsigned seconds = 0;
    for (;;) {
        struct pollfd fds[2] = {{drapen_fd(conn), POLLIN, 0}, {timer, POLLIN, 0}};
        poll(fds, 2, -1);
        if (fds[1].revents & POLLIN) {
            uint64_t expired;
            if (read(timer, &expired, sizeof expired) == sizeof expired && (!ticks || seconds < ticks)) {
                draw_counter(board, ++seconds);
                if ((r = drapen_commit(conn, board)) < 0) break;
                printf("status-board: tick %u\n", seconds);
                fflush(stdout);
            }
        }
        /* drapen_commit may have queued input too: take it every time. */
        if ((r = drapen_dispatch(conn, 0)) < 0) break;
        if (quit_typed(conn)) {
            printf("status-board: q typed, quitting\n");
            drapen_disconnect(conn);
            return 0;
        }
    }
    fprintf(stderr, "status-board: %s\n", drapen_strerror(r));
    drapen_disconnect(conn);
    return 1;
}
