// Servers for the benchmarks; see server_run.hpp.
#include "server_run.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "private_tmp.hpp"

namespace drapen::bench {
namespace {

// prepare_servers sets this flag and servers_ready reports it, so preparation has to come before
// the first check. Once a server listens and its clients are greeted, commit_race drives them from
// one thread each and returns their counts.
bool ready = false;

}  // namespace

std::string prepare_servers() {
    ready = testkit::enter_private_tmp();
    return ready ? "run in a private /tmp" : "not run: no private /tmp for them";
}

bool servers_ready() { return ready; }

testkit::ServerOptions server_options(uint32_t width, uint32_t height) {
    return {.screen = {.width = width, .height = height}, .output_to_files = true};
}

bool listening(testkit::Server& server) {
    if (server.wait_listening(std::chrono::seconds(10))) return true;
    std::fprintf(stderr, "drapen did not start:\n%s%s\n", server.out().c_str(), server.err().c_str());
    return false;
}

bool greet(testkit::Client& client) {
    bool ok = client.sync();
    client.events().clear();
    return ok;
}

std::optional<Race> commit_race(int clients, std::chrono::milliseconds time,
                                const std::function<bool(int)>& commit) {
    std::atomic<bool> go{false}, stop{false}, failed{false};
    Race race{std::vector<long>(size_t(clients), 0), 0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // i is captured by value because the loop changes it while threads run; the rest is shared
        // by reference, which holds because every thread is joined before the return.
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            // A commit counts only after it succeeds, and one still waiting when stop is set is
            // finished and counted.
            for (long& n = race.counts[size_t(i)]; !stop; ++n) {
                if (!commit(i)) {
                    failed = true;
                    return;
                }
            }
        });
    }
    auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(time);
    stop = true;
    for (std::thread& t : threads) t.join();
    // Read after the joins to cover those last commits: 3 s asked plus 0.2 s of waiting gives 3.2.
    race.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) return std::nullopt;
    return race;
}

}  // namespace drapen::bench
