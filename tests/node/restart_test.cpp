// The listener's life around its callers: killed with kill -9 and started again while
// callers are on line, told to read its settings again with SIGHUP, and run out of file
// descriptors. The real pexhost serve over 127.0.0.1; what the tests look at is what the
// callers see, the log, the node folder and `pexhost nodes`.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace node_test {
namespace {

const std::string password = "harbour42";

class node_restart : public NodeFixture {
protected:
    void SetUp() override {
        for (const char *name : {"Sam Caller", "Ann Caller", "Cora Caller"})
            system.add_user(name, password);
    }
    std::string nodes(int &status) const { return run_pexhost({"nodes", "--sysdir", system.path()}, "", status); }
    // The listener's process, as `pexhost nodes` names it.
    pid_t listener_process() const {
        int status = 0;
        const std::string table = nodes(status);
        const std::size_t at = table.find("runs as process ");
        return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(table.c_str() + at + 16));
    }
    // The row of a node in `pexhost nodes`.
    std::string node_row(int node) const {
        int status = 0;
        std::istringstream table(nodes(status));
        const std::string start = (node < 10 ? "   " : "  ") + std::to_string(node) + "  ";
        for (std::string line; std::getline(table, line);)
            if (line.rfind(start, 0) == 0)
                return line;
        return {};
    }
};

bool log_off(Caller &caller) {
    caller.send("g");
    if (!caller.expect("Leave Harbour Light?"))
        return false;
    caller.send("y");
    return caller.expect("Goodbye!") && caller.wait_closed();
}

TEST_F(node_restart, a_listener_started_after_kill_9_keeps_the_live_nodes_and_stops_them_too) {
    std::optional<Server> first;
    first.emplace(system, std::vector<std::string>{"--nodes", "3"});
    ASSERT_TRUE(first->started()) << first->output();
    Caller sam(first->port()), ann(first->port());
    ASSERT_TRUE(sam.log_in("Sam Caller", password));
    ASSERT_TRUE(wait_until([&] { return log_lines("Sam Caller is on node 1") == 1; })) << log();
    ASSERT_TRUE(ann.log_in("Ann Caller", password));
    ASSERT_TRUE(wait_until([&] { return log_lines("Ann Caller is on node 2") == 1; })) << log();
    const pid_t old_listener = listener_process();
    ASSERT_GT(old_listener, 0);
    ASSERT_EQ(kill(old_listener, SIGKILL), 0);
    first->stop(); // reaps the killed listener

    Server second(system, {"--nodes", "3"});
    ASSERT_TRUE(second.started()) << second.output() << log();
    EXPECT_EQ(log_lines("node 1 is on line in process"), 1) << log();
    EXPECT_EQ(log_lines("node 2 is on line in process"), 1) << log();
    EXPECT_NE(node_row(1).find("busy   Sam Caller"), std::string::npos) << node_row(1);
    EXPECT_NE(node_row(2).find("busy   Ann Caller"), std::string::npos) << node_row(2);
    EXPECT_NE(node_row(3).find("free"), std::string::npos) << node_row(3);

    // The new listener gives the one number left, and the old nodes count against Nodes.
    Caller cora(second.port());
    ASSERT_TRUE(cora.log_in("Cora Caller", password));
    EXPECT_TRUE(wait_until([&] { return log_lines("Cora Caller is on node 3") == 1; })) << log();
    Caller fourth(second.port());
    EXPECT_TRUE(fourth.expect("All 3 nodes are busy"));

    // The old node still serves its caller, and its end leaves node 3's files alone.
    sam.send("f");
    EXPECT_TRUE(sam.expect("File areas"));
    ASSERT_TRUE(log_off(sam));
    EXPECT_TRUE(wait_until([&] { return node_row(1).find("free") != std::string::npos; })) << node_row(1);
    EXPECT_TRUE(std::filesystem::exists(system.file("NODES/NODE3.STATUS")));
    EXPECT_TRUE(std::filesystem::exists(system.file("NODES/NODE3.SOCK")));
    EXPECT_NE(node_row(3).find("busy   Cora Caller"), std::string::npos) << node_row(3);

    // SIGTERM to the new listener logs off the old node's caller as well as its own.
    EXPECT_EQ(second.stop(), 0);
    EXPECT_TRUE(ann.expect("shutting down"));
    EXPECT_TRUE(ann.wait_closed());
    EXPECT_TRUE(cora.wait_closed());
    EXPECT_EQ(log_lines("Ann Caller logged off"), 1) << log();
    EXPECT_EQ(log_lines("Cora Caller logged off"), 1) << log();
    EXPECT_EQ(log_lines("carrier lost"), 0) << log();
}

TEST_F(node_restart, nodes_without_a_listener_or_without_sight_of_the_node_folder) {
    int status = -1;
    const std::string none = nodes(status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(none.find("no pexhost serve runs"), std::string::npos) << none;
    EXPECT_EQ(none.find("free"), std::string::npos) << none;

    // Another user cannot look into the node folder (mode 0700): an error, never a table
    // of free nodes.
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    if (geteuid() != 0)
        GTEST_SKIP() << "running pexhost nodes as another user needs root";
    ASSERT_EQ(chmod(system.path().c_str(), 0755), 0);
    const test_support::ProgramRun stranger = test_support::run_program(
        "/usr/bin/setpriv",
        {"--reuid=nobody", "--regid=nogroup", "--clear-groups", pexhost_program(), "nodes", "--sysdir", system.path()});
    EXPECT_EQ(stranger.status, 1) << stranger.out << stranger.err;
    EXPECT_EQ(stranger.out.find("free"), std::string::npos) << stranger.out;
    EXPECT_NE(stranger.err.find("Permission denied; the nodes cannot be seen"), std::string::npos) << stranger.err;
}

TEST_F(node_restart, sighup_takes_a_good_menu_file_at_the_next_menu_and_keeps_the_old_one_for_a_bad) {
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller sam(server.port());
    ASSERT_TRUE(sam.log_in("Sam Caller", password));
    const pid_t listener = listener_process();
    ASSERT_GT(listener, 0);
    const std::string original = read_text(system.file("MENUS.INI"));

    std::string renamed = original;
    renamed.replace(renamed.find("Line = File areas"), 17, "Line = The file cellar");
    std::ofstream(system.file("MENUS.INI"), std::ios::trunc) << renamed;
    system.set_ini_value("pexhost.ini", "Nodes", "1");
    ASSERT_EQ(kill(listener, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return log_lines("SIGHUP: pexhost.ini and MENUS.INI read again; 1 nodes") == 1; }))
        << log();
    sam.send("f");
    EXPECT_TRUE(sam.expect("The file cellar")) << sam.screen();

    // FILES with no way back: a caller there could only drop carrier.
    std::string trap = renamed;
    trap.replace(trap.find("Key = M MAIN\nKey = G GOODBYE"), 28, "");
    std::ofstream(system.file("MENUS.INI"), std::ios::trunc) << trap;
    ASSERT_EQ(kill(listener, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return log_lines("SIGHUP: the settings were not read again") == 1; })) << log();
    EXPECT_EQ(log_lines("menu FILES cannot lead to a logoff"), 1) << log();
    sam.send("m");
    ASSERT_TRUE(sam.expect("main menu"));
    sam.send("f");
    EXPECT_TRUE(sam.expect("The file cellar"));
    // The listener passes no SIGHUP on for a file it refused; the nodes read the file
    // themselves when the signal reaches them directly (a closing terminal sends it to
    // the whole process group), and refuse it too.
    const std::string status = read_text(system.file("NODES/NODE1.STATUS"));
    const pid_t node = static_cast<pid_t>(std::atol(status.c_str() + status.find("process ") + 8));
    ASSERT_GT(node, 0) << status;
    ASSERT_EQ(kill(node, SIGHUP), 0);
    sam.send("m");
    ASSERT_TRUE(sam.expect("main menu"));
    sam.send("f");
    EXPECT_TRUE(sam.expect("The file cellar"));
    EXPECT_TRUE(wait_until([&] { return log_lines("the menus were not read again") == 1; })) << log();
    sam.send("m");
    EXPECT_TRUE(sam.expect("main menu")); // the menus in use still lead back

    // A pexhost.ini that does not read is refused the same way.
    system.set_ini_value("pexhost.ini", "Nodes", "many");
    ASSERT_EQ(kill(listener, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return log_lines("SIGHUP: the settings were not read again") == 2; })) << log();
    EXPECT_EQ(log_lines("pexhost.ini:6: "), 1) << log();

    // So is a menu file whose first menu is closed to a level that may log on.
    system.set_ini_value("pexhost.ini", "Nodes", "1");
    std::string closed = renamed;
    closed.replace(closed.find("Name = MAIN\n"), 12, "Name = MAIN\nLevel = 5\n");
    std::ofstream(system.file("MENUS.INI"), std::ios::trunc) << closed;
    ASSERT_EQ(kill(listener, SIGHUP), 0);
    ASSERT_TRUE(wait_until([&] { return log_lines("SIGHUP: the settings were not read again") == 3; })) << log();
    EXPECT_EQ(log_lines("menu MAIN is closed for level 1, which may log on"), 1) << log();

    // The listener lives on, with the Nodes it read again.
    Caller next(server.port());
    EXPECT_TRUE(next.expect("All 1 nodes are busy"));
    EXPECT_EQ(server.stop(), 0);
}

// The lowest descriptor number the process does not hold: with a limit of that number, it
// can open nothing more.
int lowest_free_descriptor(pid_t process) {
    std::set<int> held;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd"))
        held.insert(std::atoi(entry.path().filename().c_str()));
    int free = 0;
    while (held.count(free) != 0)
        ++free;
    return free;
}

long cpu_ticks(pid_t process) {
    std::istringstream stat(read_text("/proc/" + std::to_string(process) + "/stat"));
    std::string field;
    // utime and stime are fields 14 and 15; the name (field 2) holds no blank here.
    long utime = 0, stime = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

// The soft limit only: the hard one stays, so that it can be raised again.
bool set_descriptor_limit(pid_t process, rlim_t limit, const rlimit &original) {
    const rlimit value{limit, original.rlim_max};
    return prlimit(process, RLIMIT_NOFILE, &value, nullptr) == 0;
}

TEST_F(node_restart, out_of_descriptors_the_listener_turns_calls_away_without_spinning_and_stops) {
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    const pid_t listener = listener_process();
    ASSERT_GT(listener, 0);
    const int idle = lowest_free_descriptor(listener);
    rlimit original{};
    ASSERT_EQ(prlimit(listener, RLIMIT_NOFILE, nullptr, &original), 0);

    // Not one descriptor to spare: each call is still accepted with the spare one, and
    // turned away.
    ASSERT_TRUE(set_descriptor_limit(listener, static_cast<rlim_t>(idle), original));
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        Caller caller(server.port(), false);
        EXPECT_TRUE(caller.expect("cannot take calls now", 5s));
        EXPECT_TRUE(caller.wait_closed(5s));
    }

    // Below every descriptor it opened itself: even giving up the spare one frees none
    // it may use, a call cannot be accepted, and the listener looks away from the socket
    // instead of spinning on it.
    ASSERT_TRUE(set_descriptor_limit(listener, 3, original));
    Caller waiting(server.port(), false);
    const long before = cpu_ticks(listener);
    std::this_thread::sleep_for(1500ms);
    const long spent = cpu_ticks(listener) - before;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 4) << "the listener spun for " << spent << " ticks in 1.5 s";

    // Descriptors back: the waiting call is served.
    ASSERT_TRUE(set_descriptor_limit(listener, original.rlim_cur, original));
    EXPECT_TRUE(waiting.expect("Your name: "));
    EXPECT_EQ(log_lines("cannot take calls: Too many open files"), 1) << log();
    EXPECT_EQ(log_lines("taking calls again"), 1) << log();

    // SIGTERM is honoured while starved (with the descriptors it holds: what it closes at
    // its stop is what it exits with).
    ASSERT_TRUE(set_descriptor_limit(listener, static_cast<rlim_t>(lowest_free_descriptor(listener)), original));
    Caller starved(server.port(), false);
    EXPECT_TRUE(starved.expect("cannot take calls now", 5s));
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(log_lines("cannot take calls: Too many open files"), 2) << log();
}

} // namespace
} // namespace node_test
