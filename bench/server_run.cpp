// Servers for the benchmarks; see server_run.hpp.
#include "server_run.hpp"

#include <chrono>
#include <cstdio>

#include "private_tmp.hpp"

namespace drapen::bench {
namespace {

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

}  // namespace drapen::bench
