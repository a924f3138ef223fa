// The real drapen server on virtual devices, for benchmarks: the test kit's
// Server and Client, with the server's output going to files, so that no
// thread of the bench wakes on each of its log lines while a round trip is
// being timed, and the client's reads blocking as a plain client's do.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "server.hpp"

namespace drapen::bench {

// Gives this process a /tmp and IPC namespace of its own, so that the
// servers it starts can bind the fixed socket path without touching the
// machine's. Returns a description for the table's header; servers are
// started only once it has succeeded (see servers_ready).
std::string prepare_servers();
[[nodiscard]] bool servers_ready();

// A server on a width x height screen, its output in files.
[[nodiscard]] testkit::ServerOptions server_options(uint32_t width, uint32_t height);
// True once the server listens; otherwise prints what it said.
[[nodiscard]] bool listening(testkit::Server& server);

// Greets: MSG_HELLO, then its MSG_HELLO_ACK; input events that reach the
// owner of the topmost surface meanwhile are read and dropped.
[[nodiscard]] bool greet(testkit::Client& client);

// Clients committing as fast as they are answered: commit(i) runs in a loop
// on one thread per client, all let go at once, for the given time. What
// each thread counted and the seconds they ran, or nothing once a commit
// failed.
struct Race {
    std::vector<long> counts;
    double seconds = 0;
};
[[nodiscard]] std::optional<Race> commit_race(int clients, std::chrono::milliseconds time,
                                              const std::function<bool(int)>& commit);

}  // namespace drapen::bench
