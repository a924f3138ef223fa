// Test isolation: the socket path is fixed, so every test process that starts
// a server or a peer gets a /tmp and a System V IPC namespace of its own.
// Tests then run in parallel and a test can never remove another's socket or
// miss a segment it leaked.
#pragma once

namespace drapen::testkit {

// Enters a private mount and IPC namespace with a fresh tmpfs on /tmp.
// Returns false where namespaces are not available; the suite then runs the
// tests that need the socket one at a time (see tests/CMakeLists.txt).
bool enter_private_tmp();

// True once enter_private_tmp() has succeeded in this process.
bool in_private_tmp();

}  // namespace drapen::testkit
