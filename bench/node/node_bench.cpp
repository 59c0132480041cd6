// How fast the telnet node answers and how fast it deals with a dropped caller, measured on
// the real pexhost serve with QUENLOW.PEX over 127.0.0.1. The end of the carrier handlers is
// seen as the node's status file going away: the node removes it only after the handlers
// have run and the caller's record is written back.
#include "NodeTestSupport.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace node_test;
using Clock = std::chrono::steady_clock;

void connect_to_name_prompt(benchmark::State &state) {
    SystemCopy system;
    Server server(system, {"--nodes", "8"});
    for (auto _ : state) {
        const auto start = Clock::now();
        Caller caller(server.port());
        if (!caller.expect("Your name: ")) {
            state.SkipWithError("no name prompt");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(connect_to_name_prompt)->UseManualTime()->Unit(benchmark::kMillisecond);

bool status_file_present(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

void close_to_end_of_carrier_handlers(benchmark::State &state) {
    SystemCopy system;
    system.add_user("Sam Caller", "harbour42");
    Server server(system, {"--nodes", "4"}); // the last node may not be reaped yet
    const auto any_node_busy = [&] {
        for (int node = 1; node <= 4; ++node)
            if (status_file_present(system.file("NODES/NODE" + std::to_string(node) + ".STATUS")))
                return true;
        return false;
    };
    for (auto _ : state) {
        std::ofstream(system.file("TRASHCAN.CTL"), std::ios::trunc).flush(); // let the caller in again
        Caller caller(server.port());
        if (!caller.log_in("Sam Caller", "harbour42")) {
            state.SkipWithError(("login failed: " + caller.screen().substr(0, 400) +
                                 read_text(system.file("PEXHOST.LOG")))
                                    .c_str());
            break;
        }
        caller.send("f");
        caller.expect("File areas");
        caller.expect("Your choice: ");
        const auto start = Clock::now();
        caller.close_now();
        // Busy polling of one stat(): the resolution the figure needs.
        while (any_node_busy())
            if (Clock::now() - start > std::chrono::seconds(10))
                break;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(close_to_end_of_carrier_handlers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

BENCHMARK_MAIN();
