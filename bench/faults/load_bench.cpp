// How long 50, 200 and 500 local sessions take to drop carrier in the same moment on one
// system directory: as many log lines, TRASHCAN.CTL lines, lowered levels and posts under
// one JAM lock (the removal of the directory afterwards is inside the figure). Each pexhost
// runs with the busy clock preloaded, so the figures also say how long the sessions waited,
// all together and the longest one, in SQLite's busy handler for the user base.
#include "tests/support/SystemDirectory.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace {

void sessions_dropping_at_once(benchmark::State &state) {
    const auto sessions = static_cast<int>(state.range(0));
    double waited_seconds = 0, longest_wait_seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        faults::SystemDirectory system;
        std::vector<std::string> names;
        for (int caller = 1; caller <= sessions; ++caller) {
            names.push_back("Load Caller " + std::to_string(caller));
            system.add_user(names.back());
        }
        const std::string clock_file = system.file("busy-clock").string();
        setenv("LD_PRELOAD", BUSY_CLOCK_LIBRARY, 1);
        setenv("PEXHOST_BUSY_CLOCK", clock_file.c_str(), 1);
        state.ResumeTiming();
        std::vector<std::string> failures;
        faults::drop_sessions_at_once(system, names, failures);
        state.PauseTiming();
        unsetenv("LD_PRELOAD");
        unsetenv("PEXHOST_BUSY_CLOCK");
        std::ifstream clock(clock_file);
        int reports = 0;
        for (int64_t microseconds = 0; clock >> microseconds; ++reports) {
            waited_seconds += static_cast<double>(microseconds) / 1e6;
            longest_wait_seconds = std::max(longest_wait_seconds, static_cast<double>(microseconds) / 1e6);
        }
        if (reports != sessions)
            failures.push_back(std::to_string(reports) + " of " + std::to_string(sessions) +
                               " sessions reported their busy time");
        if (!failures.empty())
            state.SkipWithError(failures.front().c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * sessions);
    state.counters["busy_s"] = benchmark::Counter(waited_seconds, benchmark::Counter::kAvgIterations);
    state.counters["longest_busy_s"] = longest_wait_seconds;
}

BENCHMARK(sessions_dropping_at_once)->Arg(50)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
