// How fast the telnet node answers and how fast it deals with a dropped caller, measured on
// the real pexhost serve with QUENLOW.PEX over 127.0.0.1. The end of the carrier handlers is
// seen as the node's status file going away: the node removes it only after the handlers
// have run and the caller's record is written back.
#include "pexhost/mail/Mailbox.h"
#include "tests/support/NodeTestSupport.h"

#include "pexhost/jam/BaseReader.h"
#include "tests/support/RunProgram.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

using namespace node_test;
using Clock = std::chrono::steady_clock;

void connect_to_name_prompt(benchmark::State &state) {
    SystemCopy system;
    // The cost of a call, not the limit: a node that is not reaped yet counts against it.
    system.set_ini_value("pexhost.ini", "NodesPerAddress", "8");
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

// The level the last drop took away (FILES needs more than the expiry level), given back
// before the next call as the sysop would.
bool restore_level(const SystemCopy &system, const std::string &name) {
    int status = -1;
    (void)run_pexhost({"user", "--sysdir", system.path(), "set", name, "level=50"}, "", status);
    return status == 0;
}

bool status_file_present(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0;
}

void close_to_end_of_carrier_handlers(benchmark::State &state) {
    SystemCopy system;
    system.add_user("Sam Caller", "harbour42");
    system.set_ini_value("pexhost.ini", "NodesPerAddress", "4");
    Server server(system, {"--nodes", "4"}); // the last node may not be reaped yet
    const auto any_node_busy = [&] {
        for (int node = 1; node <= 4; ++node)
            if (status_file_present(system.file("NODES/NODE" + std::to_string(node) + ".STATUS")))
                return true;
        return false;
    };
    std::size_t drops = 0; // each posted Sam a message he has not read
    for (auto _ : state) {
        std::ofstream(system.file("TRASHCAN.CTL"), std::ios::trunc).flush(); // let the caller in again
        if (!restore_level(system, "Sam Caller")) {
            state.SkipWithError("cannot give Sam Caller his level back");
            break;
        }
        Caller caller(server.port());
        if (!caller.log_in("Sam Caller", "harbour42", pexhost::new_mail_notice(drops++))) {
            state.SkipWithError(
                ("login failed: " + caller.screen().substr(0, 400) + read_text(system.file("PEXHOST.LOG"))).c_str());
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

// Fifty telnet callers and fifty local sessions lose carrier at one moment; the time runs
// until the hundredth message stands in the base (each carrier-loss handler posts last).
void hundred_callers_dropping_at_once(benchmark::State &state) {
    constexpr int per_kind = 50;
    SystemCopy system;
    for (int i = 1; i <= per_kind; ++i) {
        system.add_user("Telnet Caller " + std::to_string(i), "harbour42");
        system.add_user("Local Caller " + std::to_string(i), "harbour42");
    }
    Server server(system, {"--nodes", std::to_string(per_kind)});
    const std::string pexhost = std::string(QUENLOW_BINARY_DIR) + "/pexhost";
    const pexhost::BaseReader base(system.file("msgbase/sysop"));
    const auto active_messages = [&] {
        pexhost::BaseHeader header{};
        return base.read_header(header) ? header.active_messages : 0u;
    };
    std::size_t rounds = 0; // each posted every caller a message they have not read
    for (auto _ : state) {
        std::ofstream(system.file("TRASHCAN.CTL"), std::ios::trunc).flush(); // let them in again
        for (int i = 1; i <= per_kind && rounds > 0; ++i)
            if (!restore_level(system, "Telnet Caller " + std::to_string(i)) ||
                !restore_level(system, "Local Caller " + std::to_string(i))) {
                state.SkipWithError("cannot give a caller their level back");
                return;
            }
        std::vector<std::unique_ptr<Caller>> callers;
        const std::string notice = pexhost::new_mail_notice(rounds++);
        for (int i = 1; i <= per_kind; ++i) {
            callers.push_back(std::make_unique<Caller>(server.port(), true, "127.0.0." + std::to_string(2 + i / 2)));
            if (!callers.back()->log_in("Telnet Caller " + std::to_string(i), "harbour42", notice)) {
                state.SkipWithError("a telnet caller could not log in");
                return;
            }
            callers.back()->send("f");
            callers.back()->expect("File areas");
        }
        std::vector<test_support::RunningProgram> sessions;
        for (int i = 1; i <= per_kind; ++i)
            sessions.push_back(test_support::start_program(
                pexhost, {"session", "--sysdir", system.path(), "--user", "Local Caller " + std::to_string(i), "--menu",
                          "FILES", "--node", std::to_string(per_kind + i), "--color", "never"}));
        const uint32_t before = active_messages();
        const auto start = Clock::now();
        for (int i = 0; i < per_kind; ++i) {
            callers[static_cast<std::size_t>(i)]->close_now();
            auto &session = sessions[static_cast<std::size_t>(i)];
            if (write(session.input, "drop\n", 5) != 5)
                state.SkipWithError("cannot write to a local session");
            close(session.input);
            session.input = -1;
        }
        while (active_messages() < before + 2 * per_kind)
            if (Clock::now() - start > std::chrono::seconds(60))
                break;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (auto &session : sessions)
            test_support::finish_program(session, "");
    }
}
BENCHMARK(hundred_callers_dropping_at_once)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
