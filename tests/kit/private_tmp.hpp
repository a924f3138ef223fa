// Test isolation: the socket path is fixed, so every test process that starts
// a server or a peer gets a /tmp and a System V IPC namespace of its own.
// Tests then run in parallel and a test can never remove another's socket or
// miss a segment it leaked.
//
// Where the machine refuses namespaces (a chroot, a container without user
// namespaces), or DRAPEN_TEST_SHARED_TMP=1 asks for it, a test process
// shares the machine's /tmp instead. It then holds a lock on /tmp for its
// whole run, so that such processes take turns with each other while the
// rest still run in parallel, and it clears what a test may have left at
// the socket path, when it starts and when it ends. Segments are counted by
// the server that made them (client.hpp), so other segments of the machine
// do not count. Where the socket path holds what it may not clear (another
// user's file, a live server), it says so with the fix and exits with
// TMP_HELD_STATUS before any test runs.
#pragma once

namespace drapen::testkit {

inline constexpr int TMP_HELD_STATUS = 3;

// Enters a private mount and IPC namespace with a fresh tmpfs on /tmp, or
// failing that the shared mode above. True for the private one.
bool isolate_test_process();

// Only the private namespaces: false where they are not to be had (or
// DRAPEN_TEST_SHARED_TMP=1). For benchmarks, which run no servers then.
bool enter_private_tmp();

// True once enter_private_tmp() has succeeded in this process.
bool in_private_tmp();

// Removes what a test may leave at the socket path of a shared /tmp (a
// socket nobody listens on, a file, an empty directory), so that the next
// test of the same process starts as on a fresh /tmp.
void clear_socket_path();

}  // namespace drapen::testkit
