// Figures a long test run reports (how many requests, connections, stops),
// written for tools/reliability to read instead of the test's own text.
#pragma once

#include <cstdint>
#include <string>

namespace drapen::testkit {

// Appends "name value" as one line to the file $DRAPEN_TEST_FIGURES names;
// nothing when it is unset. A later line of the same name wins.
void record_figure(const std::string& name, uint64_t value);

}  // namespace drapen::testkit
