// The benchmark table; see report.hpp.
#include "report.hpp"

#include <cstdio>

namespace drapen::bench {
namespace {

// Rows collect in one static vector, built on first use, and table() prints them as Markdown in
// the order they were added. add_comparison derives a row from two measured times and hands it to
// add_row, which also takes ready-made rows. Ratio and goal stay numbers until table() formats
// them, with NaN standing for a missing one.
std::vector<Row>& table_rows() {
    static std::vector<Row> all;
    return all;
}

std::string printed(const char* fmt, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, value);
    return buf;
}

std::string goal_text(const Row& r) {
    if (std::isnan(r.goal)) return "";
    bool met = r.goal_is_floor ? r.ratio >= r.goal : r.ratio <= r.goal;
    // The verdict rests on the unrounded ratio: 1.254 is shown as 1.25 yet misses a ceiling of
    // 1.25. NaN is tested first, because it fails both comparisons and would read as missed.
    const char* verdict = std::isnan(r.ratio) ? " (not measured)" : met ? " (met)" : " (missed)";
    return (r.goal_is_floor ? ">= " : "<= ") + format_number(r.goal, 2) + verdict;
}

}  // namespace

void add_row(Row row) { table_rows().push_back(std::move(row)); }
const std::vector<Row>& rows() { return table_rows(); }

void add_comparison(const Results& results, const std::string& measure, const std::string& name,
                    const std::string& baseline, const std::string& baseline_name, double goal) {
    auto figure = results.find(name), base = results.find(baseline_name);
    if (figure == results.end() || base == results.end()) return;
    // goal_is_floor keeps its default, so the goal is a ceiling here; 3000 ns against 2000 ns
    // gives a ratio of 1.5.
    add_row({measure, format_time(figure->second), baseline, format_time(base->second),
             figure->second / base->second, goal});
}

// The unit is picked before rounding, so 999.6 prints as 1000 ns, not 1.00 us.
std::string format_time(double ns) {
    if (ns >= 1e6) return printed("%.3f ms", ns / 1e6);
    if (ns >= 1e3) return printed("%.2f us", ns / 1e3);
    return printed("%.0f ns", ns);
}

std::string format_bytes(double bytes) {
    if (bytes >= 1024.0 * 1024.0 * 1024.0) return printed("%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    if (bytes >= 1024.0 * 1024.0) return printed("%.2f MiB", bytes / (1024.0 * 1024.0));
    if (bytes >= 1024.0) return printed("%.1f KiB", bytes / 1024.0);
    return printed("%.0f B", bytes);
}

std::string format_number(double value, int decimals) {
    const char* fmt = decimals == 0 ? "%.0f" : decimals == 1 ? "%.1f" : decimals == 2 ? "%.2f" : "%.3f";
    return printed(fmt, value);
}

std::string table() {
    std::string out = "| measure | figure | baseline | baseline figure | ratio | goal |\n";
    out += "|---|---:|---|---:|---:|---|\n";
    for (const Row& r : rows()) {
        std::string ratio = std::isnan(r.ratio) ? "" : format_number(r.ratio, 2);
        out += "| " + r.measure + " | " + r.figure + " | " + r.baseline + " | " + r.baseline_figure + " | " + ratio +
               " | " + goal_text(r) + " |\n";
    }
    return out;
}

}  // namespace drapen::bench
