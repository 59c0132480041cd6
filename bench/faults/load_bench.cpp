// How long fifty local sessions take to drop carrier in the same moment on one system
// directory: fifty log lines, TRASHCAN.CTL lines, lowered levels and posts under one JAM lock
// (the removal of the directory afterwards is inside the figure).
#include "tests/support/SystemDirectory.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

void fifty_sessions_dropping_at_once(benchmark::State &state) {
    const auto sessions = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        faults::SystemDirectory system;
        std::vector<std::string> names;
        for (int caller = 1; caller <= sessions; ++caller) {
            names.push_back("Load Caller " + std::to_string(caller));
            system.add_user(names.back());
        }
        state.ResumeTiming();
        std::vector<std::string> failures;
        faults::drop_sessions_at_once(system, names, failures);
        if (!failures.empty())
            state.SkipWithError(failures.front().c_str());
    }
    state.SetItemsProcessed(state.iterations() * sessions);
}

BENCHMARK(fifty_sessions_dropping_at_once)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
