// Figures of a test run; see figures.hpp.
#include "figures.hpp"

#include <cstdlib>
#include <fstream>

namespace drapen::testkit {

void record_figure(const std::string& name, uint64_t value) {
    const char* path = std::getenv("DRAPEN_TEST_FIGURES");
    if (!path || !*path) return;
    std::ofstream(path, std::ios::app) << name << ' ' << value << '\n';
}

}  // namespace drapen::testkit
