// Entry of every test binary that talks over the socket: each test process
// (CTest runs one test per process) gets its own /tmp and IPC namespace.
#include <gtest/gtest.h>

#include "private_tmp.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    drapen::testkit::enter_private_tmp();
    return RUN_ALL_TESTS();
}
