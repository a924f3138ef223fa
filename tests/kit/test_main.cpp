// Entry of every test binary that talks over the socket: each test process
// (CTest runs one test per process) gets its own /tmp and IPC namespace, or
// takes turns on the machine's (see private_tmp.hpp).
#include <gtest/gtest.h>

#include "private_tmp.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests at build time needs no isolation, nor the lock.
    if (!GTEST_FLAG_GET(list_tests)) drapen::testkit::isolate_test_process();
    return RUN_ALL_TESTS();
}
