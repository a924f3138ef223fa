// drapen_tmp_check: whether the tests can run here, asked once before a
// run. Quiet with status 0 when each test process gets a private /tmp, or
// when the machine's /tmp, to be shared, has nothing at the socket path that
// this user may not clear; otherwise the one line that says what holds it
// and how to mend it, with TMP_HELD_STATUS (private_tmp.hpp).
#include "private_tmp.hpp"

int main() {
    drapen::testkit::isolate_test_process();
    return 0;
}
