// What an install ships beside the programs, checked with the tools that read it: the
// systemd unit's exposure as systemd-analyze scores it, the module loading under the
// unit's ban on writable executable memory, the logrotate snippet run by logrotate while a
// real serve writes its log, and the fail2ban jail, the snippet and the unit agreeing on
// the ports and the log.
#include "tests/support/ChildProcess.h"
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

namespace node_test {
namespace {

const std::string source = QUENLOW_SOURCE_DIR;

// The shipped unit as the install writes it, naming the built pexhost.
std::string installed_unit(const SystemCopy &system) {
    std::string unit = read_text(source + "/dist/systemd/pexhost.service.in");
    unit.replace(unit.find("@PEXHOST_PROGRAM@"), 17, pexhost_program());
    const std::string path = system.file("pexhost.service");
    std::ofstream(path) << unit;
    return path;
}

// The value of the first "key = value" (or "Key=value") line of a file.
std::string setting(const std::string &text, const std::string &key) {
    std::smatch found;
    if (!std::regex_search(text, found, std::regex("(^|\\n)" + key + "\\s*=\\s*([^\\n]*)")))
        return {};
    return found[2];
}

class packaging : public NodeFixture {};

TEST_F(packaging, the_units_exposure_is_at_most_2_0) {
    const test_support::ProgramRun analysed = test_support::run_program(
        "/usr/bin/systemd-analyze", {"security", "--offline=true", installed_unit(system)});
    std::smatch level;
    ASSERT_TRUE(std::regex_search(analysed.out, level, std::regex("Overall exposure level for pexhost.service: ([0-9.]+)")))
        << analysed.out << analysed.err;
    EXPECT_LE(std::stod(level[1]), 2.0) << analysed.out;
}

TEST_F(packaging, the_module_loads_where_no_memory_may_be_writable_and_executable) {
    // MemoryDenyWriteExecute as the kernel holds it for a process and its children: a
    // session that loads QUENLOW.PEX runs under it, and the module's punishment of a drop
    // shows that it was loaded and ran.
    std::ofstream(system.file("drop.script")) << "menu FILES\ndrop\n";
    system.add_user("Mona Drop", "harbour42", 20);
    test_support::ChildProcess session([&](const test_support::ChildProcess::Reporter &) {
        if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) != 0)
            return 126;
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO); // the caller's screen
        const std::string program = pexhost_program();
        const std::string sysdir = system.path(), script = system.file("drop.script");
        execl(program.c_str(), program.c_str(), "session", "--sysdir", sysdir.c_str(), "--user", "Mona Drop",
              "--script", script.c_str(), "--color", "never", static_cast<char *>(nullptr));
        return 127;
    });
    ASSERT_TRUE(session.started());
    const test_support::ChildProcess::End end = session.wait();
    EXPECT_TRUE(end.exited(0)) << end.exit_status << " " << end.signal;
    EXPECT_EQ(log_lines("Mona Drop: carrier lost in FILES (drop event); level 20 -> 5"), 1) << log();
}

// The log's lines: those of the log and of its rotated copies, compressed or not.
std::vector<std::string> all_log_lines(const SystemCopy &system) {
    std::vector<std::string> lines;
    const test_support::ProgramRun read = test_support::run_program(
        "/bin/sh", {"-c", "cd '" + system.path() + "' && for f in PEXHOST.LOG*; do gzip -cdf \"$f\"; done"});
    std::istringstream in(read.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST_F(packaging, logrotate_while_serve_runs_loses_no_line_and_the_next_lines_go_to_a_new_log) {
    // The shipped snippet, for the test's log and user.
    std::string snippet = read_text(source + "/dist/logrotate/pexhost");
    snippet.replace(snippet.find("/var/lib/pexhost/PEXHOST.LOG"), 28, system.file("PEXHOST.LOG"));
    const std::string user = getpwuid(getuid())->pw_name, group = getgrgid(getgid())->gr_name;
    snippet.replace(snippet.find("su pexhost pexhost"), 18, "su " + user + " " + group);
    std::ofstream(system.file("logrotate.conf")) << snippet;

    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    // Calls one after another, each logging its "call from" line, while the log is rotated.
    std::atomic<bool> calling{true};
    std::mutex taken;
    // The calls that got to the name prompt, by their port: a port the system gives out again
    // is the port of more than one call.
    std::map<int, int> ports;
    std::size_t prompted = 0;
    const auto calls = [&] {
        const std::lock_guard<std::mutex> lock(taken);
        return prompted;
    };
    std::thread caller([&] {
        while (calling) {
            Caller call(server.port());
            if (call.expect("Your name: ", 10s)) {
                const std::lock_guard<std::mutex> lock(taken);
                ++ports[call.local_port()];
                ++prompted;
            }
        }
    });
    for (int rotation = 0; rotation < 3; ++rotation) {
        const std::size_t before = calls();
        EXPECT_TRUE(wait_until([&] { return calls() >= before + 5; })) << calls();
        const test_support::ProgramRun rotated = test_support::run_program(
            "/usr/sbin/logrotate", {"-f", "-s", system.file("logrotate.state"), system.file("logrotate.conf")});
        EXPECT_EQ(rotated.status, 0) << rotated.out << rotated.err;
    }
    calling = false;
    caller.join();
    EXPECT_FALSE(read_text(system.file("PEXHOST.LOG.1")).empty());
    EXPECT_FALSE(read_text(system.file("PEXHOST.LOG.2.gz")).empty());

    // Every call is in the log once, in whichever file its line went to.
    std::map<int, int> seen;
    ASSERT_TRUE(wait_until([&] {
        seen.clear();
        const std::regex call_line(".* node \\d+ call from 127\\.0\\.0\\.1:(\\d+)$");
        for (const std::string &line : all_log_lines(system))
            if (std::smatch found; std::regex_match(line, found, call_line))
                ++seen[std::stoi(found[1])];
        return std::all_of(ports.begin(), ports.end(), [&](const auto &port) { return seen[port.first] >= port.second; });
    }));
    for (const auto &[port, made] : ports)
        EXPECT_EQ(seen[port], made) << port;

    // After the last rotation, the next call's line is in a new PEXHOST.LOG.
    Caller next(server.port());
    ASSERT_TRUE(next.expect("Your name: "));
    EXPECT_EQ(log_lines("call from 127.0.0.1:" + std::to_string(next.local_port())), 1) << log();
}

TEST_F(packaging, the_jail_the_snippet_and_the_unit_agree_on_both_ports_and_the_log) {
    const std::string jail = read_text(source + "/contrib/fail2ban/jail.d/pexhost.conf");
    const std::string unit = read_text(source + "/dist/systemd/pexhost.service.in");
    const std::string example = read_text(source + "/demo/sysdir/pexhost.ini");
    std::smatch telnet, ssh;
    ASSERT_TRUE(std::regex_search(unit, telnet, std::regex("serve --listen [^ \\n]*:(\\d+)")));
    ASSERT_TRUE(std::regex_search(example, ssh, std::regex("\\[SSH\\]\\s*\\nListen = [^\\n]*:(\\d+)")));
    EXPECT_EQ(setting(jail, "port"), telnet[1].str() + "," + ssh[1].str());
    const std::string log = setting(unit, "WorkingDirectory") + "/PEXHOST.LOG";
    EXPECT_EQ(setting(jail, "logpath"), log);
    EXPECT_NE(read_text(source + "/dist/logrotate/pexhost").find("\n" + log + " {\n"), std::string::npos);
}

} // namespace
} // namespace node_test
