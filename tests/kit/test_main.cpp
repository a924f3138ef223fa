// Entry of every test binary that talks over the socket: each test process
// (CTest runs one test per process) gets its own /tmp and IPC namespace, or
// takes turns on the machine's (see private_tmp.hpp). On the machine's, the
// tests of one process follow each other there, so each starts with the
// socket path cleared of what the one before may have left.
#include <gtest/gtest.h>

#include "private_tmp.hpp"

namespace {

struct ClearSocketPath : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { drapen::testkit::clear_socket_path(); }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests at build time needs no isolation, nor the lock.
    if (!GTEST_FLAG_GET(list_tests) && !drapen::testkit::isolate_test_process())
        ::testing::UnitTest::GetInstance()->listeners().Append(new ClearSocketPath);
    return RUN_ALL_TESTS();
}
