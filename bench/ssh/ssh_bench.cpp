// How fast the node answers an SSH caller and deals with one who drops, on the real pexhost
// serve with QUENLOW.PEX over 127.0.0.1, measured as bench/node measures telnet callers. The
// name prompt over SSH comes after the key exchange, the login as `new` and the shell; the
// end of the carrier handlers is seen as the node's status file going away.
#include "pexhost/mail/Mailbox.h"
#include "tests/support/NodeTestSupport.h"
#include "tests/support/SshClient.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using namespace node_test;
using Clock = std::chrono::steady_clock;

void ssh_connect_to_name_prompt(benchmark::State &state) {
    SystemCopy system;
    system.set_ini_value("pexhost.ini", "NodesPerAddress", "8");
    Server server(system, {"--nodes", "8", "--ssh-listen", "127.0.0.1:0"});
    for (auto _ : state) {
        const auto start = Clock::now();
        SshClient client(server.ssh_port());
        if (!client.none("new") || !client.open_shell() || !client.expect("Your name: ")) {
            state.SkipWithError("no name prompt");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(ssh_connect_to_name_prompt)->UseManualTime()->Unit(benchmark::kMillisecond);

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

void ssh_close_to_end_of_carrier_handlers(benchmark::State &state) {
    SystemCopy system;
    system.add_user("Sam Caller", "harbour42");
    system.set_ini_value("pexhost.ini", "NodesPerAddress", "4");
    Server server(system, {"--nodes", "4", "--ssh-listen", "127.0.0.1:0"});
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
        SshClient client(server.ssh_port());
        if (!ssh_log_in(client, "Sam Caller", "harbour42", pexhost::new_mail_notice(drops++))) {
            state.SkipWithError(("login failed: " + read_text(system.file("PEXHOST.LOG"))).c_str());
            break;
        }
        client.send("f");
        client.expect("File areas");
        client.expect("Your choice: ");
        const auto start = Clock::now();
        client.close_now();
        // Busy polling of one stat(): the resolution the figure needs.
        while (any_node_busy())
            if (Clock::now() - start > std::chrono::seconds(10))
                break;
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(ssh_close_to_end_of_carrier_handlers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

BENCHMARK_MAIN();
