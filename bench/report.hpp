// The one table that the benchmark run prints: each figure beside the
// baseline measured in the same run, their ratio and the goal for it.
#pragma once

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace drapen::bench {

// Median real time per iteration, in nanoseconds, of each benchmark that
// ran, by its registered name.
using Results = std::map<std::string, double>;

struct Row {
    std::string measure;
    std::string figure;
    std::string baseline;         // what the figure is held against
    std::string baseline_figure;  // its value in this run
    double ratio = NAN;           // figure / baseline
    double goal = NAN;            // the ratio must not exceed it; NaN: no goal
    bool goal_is_floor = false;   // the ratio must reach the goal instead
};

void add_row(Row row);
[[nodiscard]] const std::vector<Row>& rows();

// A row for benchmark `name` against benchmark `baseline_name`; nothing if
// either did not run (a filter left it out).
void add_comparison(const Results& results, const std::string& measure, const std::string& name,
                    const std::string& baseline, const std::string& baseline_name, double goal = NAN);

[[nodiscard]] std::string format_time(double ns);
[[nodiscard]] std::string format_bytes(double bytes);
[[nodiscard]] std::string format_number(double value, int decimals);

// The table in Markdown, so that it reads the same in a terminal and in the
// performance notes.
[[nodiscard]] std::string table();

// The rows that each part of the run contributes once the benchmarks have
// run; see composite_bench.cpp, round_trip_bench.cpp, peer_bench.cpp and
// footprint.cpp.
void composite_rows(const Results& results);
void round_trip_rows(const Results& results);
void peer_rows();
void footprint_rows();
// client_bench.cpp, where libdrapen-client is built.
void client_rows();

}  // namespace drapen::bench
