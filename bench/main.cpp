// drapen_bench: runs every benchmark and measurement and prints one table.
//
// Google Benchmark's own report goes to standard error as it runs; the table
// goes to standard output at the end (and to the file named by --table=PATH).
// Each figure is held against a baseline measured in the same run, with the
// repetitions of all benchmarks interleaved at random, so that a noisy
// machine slows both sides alike and the ratio stays meaningful.
//
// The process first pins itself to two CPUs: the servers and echo peers it
// starts inherit the same two, so every round trip, the drapen one and the
// baseline alike, wakes its peer on the same pair of CPUs.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "report.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

// Collects the median of each benchmark's repetitions while the console
// reporter shows progress.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!single && run.aggregate_name != "median") continue;
            double ns = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
            results[run.run_name.function_name] = ns;
        }
    }
    Results results;
};

// The first two CPUs this process may use, or nothing on a one-CPU machine.
std::string pin_to_two_cpus() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return "not pinned: no affinity";
    cpu_set_t pair;
    CPU_ZERO(&pair);
    std::string which;
    for (int cpu = 0, found = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        CPU_SET(cpu, &pair);
        if (found++) which += ",";
        which += std::to_string(cpu);
    }
    if (CPU_COUNT(&pair) < 2 || sched_setaffinity(0, sizeof pair, &pair) != 0)
        return "not pinned: fewer than two CPUs allowed";
    return "pinned to CPUs " + which;
}

// "Linux 6.1.0, AMD EPYC, 15 CPUs, 23.4 GiB"
std::string machine() {
    std::string model = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname uts{};
    uname(&uts);
    double memory = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    return std::string(uts.sysname) + " " + uts.release + ", " + model + ", " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + format_bytes(memory);
}

// Defaults that the command line can override: flags given later win.
std::vector<char*> with_defaults(int argc, char** argv) {
    static std::string defaults[] = {
        "--benchmark_repetitions=7",
        "--benchmark_enable_random_interleaving=true",
        "--benchmark_report_aggregates_only=true",
        "--benchmark_min_time=0.2",
    };
    std::vector<char*> args{argv[0]};
    for (std::string& d : defaults) args.push_back(d.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    return args;
}

// Our own flags, taken out before Google Benchmark sees the arguments:
// --table=PATH also writes the table to PATH; --no-servers leaves out
// everything that starts a server (round trips, peers, idle cost, memory);
// --no-peers leaves out the comparison with the X server.
struct Options {
    std::string table_path;
    bool servers = true;
    bool peers = true;
};

Options take_options(std::vector<char*>& args) {
    Options options;
    for (auto it = args.begin(); it != args.end();) {
        if (std::strncmp(*it, "--table=", 8) == 0) options.table_path = *it + 8;
        else if (std::strcmp(*it, "--no-servers") == 0) options.servers = false;
        else if (std::strcmp(*it, "--no-peers") == 0) options.peers = false;
        else {
            ++it;
            continue;
        }
        it = args.erase(it);
    }
    return options;
}

}  // namespace
}  // namespace drapen::bench

int main(int argc, char** argv) {
    using namespace drapen::bench;
    std::vector<char*> args = with_defaults(argc, argv);
    Options options = take_options(args);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    std::string pinned = pin_to_two_cpus();
    std::string isolation = options.servers ? prepare_servers() : "not run: --no-servers";
    Collector collector;
    collector.SetOutputStream(&std::cerr);
    collector.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&collector);

    composite_rows(collector.results);
    round_trip_rows(collector.results);
#ifdef DRAPEN_BENCH_CLIENT
    client_rows();
#endif
    if (options.peers) peer_rows();
    footprint_rows();
    std::string out = "machine: " + machine() + "\nbench, servers and peers " + pinned + "; servers " +
                      isolation + "\n\n" + table();
    std::fputs(out.c_str(), stdout);
    if (!options.table_path.empty()) std::ofstream(options.table_path) << out;
    benchmark::Shutdown();
    return 0;
}
