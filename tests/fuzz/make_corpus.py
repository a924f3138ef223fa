#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets: valid sessions and the usual
ways of breaking them, in the step format of session_fuzz.cpp, and demo
command lines. Run it again after changing the format; the files are kept in
the repository so that every build replays them."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

HELLO, CREATE, COMMIT, DESTROY = 1, 2, 3, 4
SEND, SEND_ONE_PASS, HANG_UP, SHUT_DOWN, INPUT, TOGGLE_READING, SEND_ONLY, SETTLE = range(8)
EV_KEY, EV_REL, EV_ABS = 1, 2, 3


def msg(op, seq, surface=0, *words, length=None):
    body = struct.pack("<%dI" % len(words), *[w & 0xFFFFFFFF for w in words])
    n = 16 + len(body) if length is None else length
    return struct.pack("<4I", op, n, seq, surface) + body


def hello(seq, version=0):
    return msg(HELLO, seq, 0, version, 0)


def create(seq, w, h, x, y):
    return msg(CREATE, seq, 0, w, h, x, y)


def commit(seq, sid):
    return msg(COMMIT, seq, sid, 0, 0, 0, 0)


def destroy(seq, sid):
    return msg(DESTROY, seq, sid)


def step(client, action, data=b""):
    out = b""
    # Steps carry at most 255 bytes: longer data goes out in several.
    while True:
        out += bytes([(action << 5) | client, min(len(data), 255)]) + data[:255]
        data = data[255:]
        if not data:
            return out


def event(type_, code, value):
    return struct.pack("<HHi", type_, code, value)


def greeted(client, seq=1):
    return step(client, SEND, hello(seq))


def sessions():
    s = {}
    s["one_surface"] = (greeted(0) + step(0, SEND, create(2, 16, 12, 5, 5)) + step(0, SEND, commit(3, 1)) +
                        step(0, SEND, destroy(4, 1)) + step(0, SEND, commit(5, 1)))
    s["two_clients_overlap"] = (greeted(0) + greeted(1) + step(0, SEND, create(2, 30, 20, 0, 0)) +
                                step(1, SEND, create(2, 30, 20, 10, 10)) + step(0, SEND, commit(3, 1)) +
                                step(1, SEND, commit(3, 1)) + step(1, SEND, commit(4, 2)) + step(1, HANG_UP) +
                                step(0, SEND, create(5, 8, 8, 40, 30)))
    s["edges"] = (greeted(0) + step(0, SEND, create(2, 40, 40, -20, -20)) + step(0, SEND, create(3, 64, 48, 0, 0)) +
                  step(0, SEND, create(4, 65, 1, 0, 0)) + step(0, SEND, create(5, 10, 10, 60, 44)) +
                  step(0, SEND, create(6, 5, 5, 2**31 - 3, -(2**31))) + step(0, SEND, destroy(7, 2)))
    s["input"] = (greeted(0) + step(0, SEND, create(2, 20, 20, 0, 0)) +
                  step(0, INPUT, event(EV_REL, 0, -50) + event(EV_REL, 1, 7) + event(EV_ABS, 0, 900) +
                       event(EV_ABS, 1, -3) + event(EV_KEY, 272, 1) + event(EV_KEY, 1, 0) + event(EV_KEY, 1, 2) +
                       event(0, 0, 0) + event(EV_REL, 8, -1) + event(4, 4, 30)) +
                  step(0, SEND, commit(3, 1)) + step(0, INPUT, event(EV_KEY, 1, 1) + event(EV_REL, 0, 5)))
    moves = event(EV_REL, 0, 3) + event(EV_KEY, 30, 1) + event(EV_REL, 1, -2)
    s["focus"] = (greeted(0) + greeted(1) + greeted(2) + step(0, SEND, create(2, 8, 8, 0, 0)) +
                  step(1, SEND, create(2, 8, 8, 50, 0)) + step(2, SEND, create(2, 8, 8, 0, 40)) +
                  step(0, INPUT, moves) + step(1, SEND, destroy(3, 2)) + step(0, INPUT, moves) +
                  step(2, HANG_UP) + step(0, INPUT, moves) + step(1, SEND, create(4, 4, 4, 9, 9)) +
                  step(0, INPUT, moves))
    hello_bytes = hello(9)
    s["pieces"] = (step(0, SEND_ONLY, hello_bytes[:3]) + step(1, SEND, hello(1)) +
                   step(0, SEND_ONE_PASS, hello_bytes[3:17]) + step(0, SEND, hello_bytes[17:]) +
                   step(0, SEND_ONLY, create(2, 9, 9, 3, 3)[:20]) + step(0, SETTLE) +
                   step(0, SEND, create(2, 9, 9, 3, 3)[20:] + commit(3, 1)[:5]) + step(0, SEND, commit(3, 1)[5:]))
    s["pipelined_then_shut"] = (step(0, SEND_ONLY, hello(1) + create(2, 4, 4, 1, 1) + commit(3, 1) + destroy(4, 1) +
                                     commit(5, 1) + msg(9, 6) + msg(0x83, 7)) + step(0, SHUT_DOWN))
    s["refusals"] = (step(0, SEND, create(1, 5, 5, 0, 0)) + step(1, SEND, hello(1, version=5)) +
                     step(2, SEND, msg(HELLO, 1, 0, 0, 0, length=4097)) + step(3, SEND, msg(HELLO, 1, 0, length=15)) +
                     step(4, SEND, msg(HELLO, 1, 0, length=20)) + greeted(5) +
                     step(5, SEND, msg(CREATE, 2, 0, 5, 5, length=28)) + step(5, SEND, create(3, 0, 5, 0, 0)) +
                     step(5, SEND, msg(COMMIT, 4, 77)) + step(5, SEND, destroy(5, 77)) + step(5, SEND, msg(200, 6)) +
                     step(5, SEND, hello(7, version=1)))
    s["foreign_surface"] = (greeted(0) + greeted(1) + step(0, SEND, create(2, 6, 6, 0, 0)) +
                            step(1, SEND, commit(2, 1)) + step(1, SEND, destroy(3, 1)) + step(0, SEND, commit(3, 1)))
    s["mid_message_hang_up"] = (greeted(0) + step(0, SEND, create(2, 10, 10, 0, 0)) +
                                step(0, SEND, create(3, 10, 10, 5, 5)[:19]) + step(0, HANG_UP) + greeted(1) +
                                step(1, SEND, create(2, 3, 3, 0, 0)))
    s["connect_and_close"] = step(0, HANG_UP) + step(1, SHUT_DOWN) + greeted(2)
    s["seventeen"] = b"".join(greeted(c) for c in range(17)) + step(3, HANG_UP) + greeted(16)
    s["all_slots"] = (greeted(0) + greeted(1) +
                      step(0, SEND, b"".join(create(10 + i, 1, 1, i, i) for i in range(20))) +
                      step(1, SEND, b"".join(create(40 + i, 1, 1, 30 + i, 0) for i in range(13))) +
                      step(1, SEND, create(60, 0, 0, 0, 0)) + step(0, SEND, destroy(70, 3)) +
                      step(1, SEND, create(61, 2, 2, 50, 40)))
    # A client that stops reading: input events fill its queue up to the
    # events' level, replies to its commits (some refused) fill the rest
    # until the server holds its requests back, later events are lost, and
    # once it reads again every request is answered in order.
    flood = b"".join(msg(COMMIT, i, 999) for i in range(40)) + b"".join(msg(COMMIT, i, 1) for i in range(260))
    s["deaf_flood"] = (greeted(0) + step(0, SEND, create(2, 4, 4, 0, 0)) + step(0, TOGGLE_READING) +
                       b"".join(step(0, INPUT, event(EV_REL, i % 2, 1) * 31) for i in range(6)) +
                       step(0, SEND, flood) + step(0, INPUT, event(EV_REL, 0, 1) * 30) + greeted(1) +
                       step(0, TOGGLE_READING) + step(1, SEND, create(3, 4, 4, 0, 0)))
    s["event_level"] = (greeted(0) + step(0, SEND, create(2, 4, 4, 0, 0)) + step(0, TOGGLE_READING) +
                        b"".join(step(0, INPUT, event(EV_REL, i % 2, 1) * 30) for i in range(12)) +
                        step(0, SEND, commit(3, 1)) + step(0, TOGGLE_READING) + step(0, SEND, commit(4, 1)))
    return s


def regressions():
    """Inputs of faults found so far, each kept after its fix."""
    r = {}
    # A closing error queued behind events that fill a reading client's
    # socket was thrown away with the connection.
    r["closing_error_behind_events"] = (greeted(0) + step(0, SEND, create(2, 4, 4, 0, 0)) +
                                        step(0, TOGGLE_READING, b"small") +
                                        step(0, SEND_ONLY, msg(HELLO, 77, 0, length=4097)) +
                                        step(0, INPUT, event(EV_REL, 0, 1) * 31) + step(0, SETTLE))
    return r


def demo_lines():
    return {
        "empty": [],
        "all_options": ["--colour", "0x123456", "--at", "-5", "7", "--size", "10", "20", "--wait", "0"],
        "short_at": ["--at", "5"],
        "at_takes_option": ["--at", "--size", "7"],
        "repeated": ["--size", "10", "20", "--size", "30", "40"],
        "bases": ["--colour", "010", "--colour", "255", "--colour", "0xff00", "--colour", "zz"],
        "negative_colour": ["--colour", "-1"],
        "long_colour": ["--colour", "0xFFFFFFFFFFFFFFFFFFFF"],
        "beyond_int32": ["--at", "2147483648", "-2147483649", "--wait", "  +99999999999"],
        "last_alone": ["x", "--colour"],
    }


def write(directory, name, data):
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for name, data in sessions().items():
        write(os.path.join(root, "session"), name, data)
    for name, data in regressions().items():
        write(os.path.join(HERE, "regressions", "session"), name, data)
    for name, args in demo_lines().items():
        write(os.path.join(root, "demo_options"), name, b"\0".join(a.encode() for a in args))


if __name__ == "__main__":
    main()
