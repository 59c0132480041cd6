// SSH callers end to end: the real pexhost serve with the real QUENLOW.PEX on a scratch copy
// of the demo system, called over 127.0.0.1 by libssh's client. What the tests look at is
// what a sysop would: the log, TRASHCAN.CTL, the user base, the message base, the host key
// file, and what the caller saw and was told.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SshClient.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <functional>
#include <sstream>
#include <thread>

namespace node_test {
namespace {

class ssh_node : public NodeFixture {
protected:
    void SetUp() override { add_caller(); }
    std::vector<std::string> ssh_arguments() const { return {"--ssh-listen", "127.0.0.1:0"}; }
};

TEST_F(ssh_node, host_key_is_made_once_owner_only_and_its_fingerprint_is_what_callers_see) {
    std::string first;
    {
        Server server(system, ssh_arguments());
        ASSERT_GT(server.ssh_port(), 0) << server.output();
        struct stat status {};
        ASSERT_EQ(stat(system.file("ssh_host_ed25519_key").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        SshClient client(server.ssh_port());
        ASSERT_TRUE(client.connected());
        first = client.host_key_fingerprint();
        ASSERT_EQ(first.rfind("SHA256:", 0), 0u) << first;
        EXPECT_NE(server.output().find("SSH host key ssh-ed25519 " + first), std::string::npos) << server.output();
        EXPECT_EQ(log_lines("SSH host key ssh-ed25519 " + first + " (made now"), 1) << log();
    }
    int status = 0;
    const std::string shown = run_pexhost({"ssh", "fingerprints", "--sysdir", system.path()}, "", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(shown.rfind("ssh-ed25519 " + first + " ", 0), 0u) << shown;

    // A restart reads the same key, and says it did not make one.
    Server again(system, ssh_arguments());
    SshClient client(again.ssh_port());
    EXPECT_EQ(client.host_key_fingerprint(), first);
    EXPECT_EQ(log_lines("SSH host key ssh-ed25519 " + first + " (in "), 1) << log();
}

TEST_F(ssh_node, a_key_file_others_may_read_stops_the_start_and_is_left_alone) {
    {
        Server server(system, ssh_arguments());
        ASSERT_GT(server.ssh_port(), 0);
    }
    const std::string path = system.file("ssh_host_ed25519_key");
    const std::string key = read_text(path);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    Server server(system, ssh_arguments());
    EXPECT_FALSE(server.started());
    EXPECT_EQ(server.stop(), 1);
    EXPECT_EQ(read_text(path), key);
}

TEST_F(ssh_node, password_login_then_a_drop_in_files_punishes_and_the_next_call_is_refused) {
    Server server(system, ssh_arguments());
    {
        SshClient client(server.ssh_port());
        ASSERT_TRUE(client.password("sam  CALLER", caller_password)); // as the dialogue compares names
        ASSERT_TRUE(client.open_shell("xterm-256color", 100, 40));
        ASSERT_TRUE(client.expect("Your choice: "));
        // The same CP437 bytes and colours as over telnet.
        EXPECT_NE(client.screen().find("\x1b[0;1;36m\xC9\xCD"), std::string::npos);
        client.send("f");
        ASSERT_TRUE(client.expect("File areas"));
        ASSERT_TRUE(client.expect("Your choice: "));
        client.close_channel();
        ASSERT_TRUE(wait_until([&] { return stored_messages(system).size() == 1; })) << log();
    }
    EXPECT_EQ(log_lines("Sam Caller is on node 1 (terminal xterm-256color, 100x40)"), 1) << log();
    EXPECT_EQ(log_lines("Sam Caller: carrier lost in FILES (the caller closed the SSH channel)"), 1) << log();
    EXPECT_EQ(log_lines("Sam Caller Dropped Carrier in FILES!"), 1) << log();
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "Sam Caller\n");
    EXPECT_TRUE(wait_until([&] { return stored_level(system, caller_name) == 5; }));
    EXPECT_EQ(stored_messages(system)[0].to, "Sam Caller");

    SshClient again(server.ssh_port());
    EXPECT_FALSE(again.password(caller_name, caller_password));
    EXPECT_NE(again.banner().find("Sorry, Sam Caller may not log in here."), std::string::npos) << again.banner();
    EXPECT_TRUE(wait_until([&] { return !again.still_connected(); }));
    EXPECT_EQ(log_lines("Sam Caller refused: the name is on the list of refused names"), 1) << log();
}

// The PTY's width is the caller's as NAWS is over telnet: a narrow one gets the menu without
// its frame, and a window change is taken at the next menu.
TEST_F(ssh_node, the_menu_fits_the_pty_and_follows_a_window_change) {
    Server server(system, ssh_arguments());
    SshClient client(server.ssh_port());
    ASSERT_TRUE(client.password(caller_name, caller_password));
    ASSERT_TRUE(client.open_shell("xterm", 30, 24));
    ASSERT_TRUE(client.expect("Your choice: "));
    const std::size_t narrow = client.screen().rfind("\x1b[2J");
    ASSERT_NE(narrow, std::string::npos);
    EXPECT_EQ(client.screen().find('\xC9', narrow), std::string::npos) << client.screen().substr(narrow);
    client.window_change(100, 40);
    client.send("f");
    ASSERT_TRUE(client.expect("File areas"));
    ASSERT_TRUE(client.expect("Your choice: "));
    const std::size_t wide = client.screen().rfind("\x1b[2J");
    EXPECT_NE(client.screen().find('\xC9', wide), std::string::npos) << client.screen().substr(wide);
    client.send("g");
    ASSERT_TRUE(client.expect("Leave Harbour Light?"));
    client.send("y");
    EXPECT_TRUE(client.wait_closed());
}

TEST_F(ssh_node, a_connection_that_never_logs_in_holds_its_node_no_longer_than_the_login_time) {
    system.set_ini_value("pexhost.ini", "LoginTimeout", "5");
    Server server(system, ssh_arguments());
    Caller silent(server.ssh_port(), false); // TCP only: not a word of SSH
    SshClient stalled(server.ssh_port());    // the key exchange, and then no login
    ASSERT_TRUE(stalled.connected());
    EXPECT_TRUE(silent.wait_closed(std::chrono::seconds(15)));
    EXPECT_TRUE(wait_until(
        [&] { return log_lines("the caller left during the login (no SSH login within the login time)") == 2; },
        std::chrono::seconds(15)))
        << log();
    EXPECT_FALSE(stalled.still_connected());
}

TEST_F(ssh_node, wrong_passwords_are_counted_and_the_third_ends_the_call) {
    Server server(system, ssh_arguments());
    SshClient client(server.ssh_port());
    EXPECT_FALSE(client.password(caller_name, "wrong-guess"));
    EXPECT_TRUE(client.still_connected());
    EXPECT_FALSE(client.password(caller_name, "wrong-guess"));
    EXPECT_FALSE(client.password(caller_name, "wrong-guess"));
    EXPECT_NE(client.banner().find("Too many wrong passwords. Goodbye."), std::string::npos) << client.banner();
    EXPECT_TRUE(wait_until([&] { return !client.still_connected(); }));
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller: three wrong passwords") == 1; })) << log();
    EXPECT_EQ(log_lines("login failed from 127.0.0.1: wrong password for Sam Caller"), 3) << log();
    EXPECT_EQ(log().find("wrong-guess"), std::string::npos); // never logged

    // The throttle is the one telnet callers have: the failures count for the next call too,
    // whose check waits (and says so) before it runs.
    SshClient next(server.ssh_port());
    EXPECT_TRUE(ssh_log_in(next, caller_name, caller_password));
    EXPECT_NE(next.banner().find("One moment, please."), std::string::npos) << next.banner();
}

TEST_F(ssh_node, an_unknown_name_or_one_without_a_password_is_refused_before_the_session) {
    Server server(system, ssh_arguments());
    struct Case {
        std::string name, told, logged;
    } cases[] = {
        {"Nobody Known", "Nobody Known is not known here; to register, log in as new.",
         "login failed from 127.0.0.1: unknown name Nobody Known"},
        {"new", "", ""}, // no password for the registration name: only the none method
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SshClient client(server.ssh_port());
        EXPECT_FALSE(client.password(c.name, "whatever1"));
        if (!c.told.empty()) {
            EXPECT_NE(client.banner().find(c.told), std::string::npos) << client.banner();
            EXPECT_TRUE(wait_until([&] { return log_lines(c.logged) == 1; })) << log();
        }
    }
}

// A probe over SSH is seen as over telnet: an unknown name and a wrong password are each one
// "login failed from ADDRESS" line that fail2ban's filter matches, with the address and
// nothing the caller chose; both count in the throttle, so the next check waits; refusals,
// logins and calls are no match.
TEST_F(ssh_node, every_failed_login_is_one_line_fail2ban_matches_and_counts_in_the_throttle) {
    std::ofstream(system.file("TRASHCAN.CTL"), std::ios::app) << "Refused Caller\n";
    Server server(system, ssh_arguments());
    const struct {
        std::string name, password;
    } failures[] = {
        {"Nobody Known from 192.0.2.9", "whatever1"}, // a name that says another address
        {caller_name, "wrong-guess"},
    };
    for (const auto &failure : failures) {
        SshClient client(server.ssh_port());
        EXPECT_FALSE(client.password(failure.name, failure.password));
    }
    SshClient refused(server.ssh_port());
    EXPECT_FALSE(refused.password("Refused Caller", "whatever1"));
    SshClient caller(server.ssh_port());
    EXPECT_TRUE(ssh_log_in(caller, caller_name, caller_password));
    EXPECT_NE(caller.banner().find("One moment, please."), std::string::npos) << caller.banner();
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged on") == 1; })) << log();
    EXPECT_EQ(log_lines("login failed from 127.0.0.1: unknown name Nobody Known from 192.0.2.9"), 1) << log();
    EXPECT_EQ(fail2ban_matches(system.file("PEXHOST.LOG")), std::vector<std::string>({"127.0.0.1", "127.0.0.1"}))
        << log();
}

// `pexhost nodes` tells an SSH caller from a telnet one, says where each calls from, and
// keeps each node's idle time from the caller's last key.
TEST_F(ssh_node, nodes_shows_the_way_in_the_address_and_the_time_of_the_last_key) {
    system.add_user("Tess Telnet", "telnet42");
    Server server(system, ssh_arguments());
    SshClient ssh(server.ssh_port());
    ASSERT_TRUE(ssh_log_in(ssh, caller_name, caller_password));
    Caller telnet(server.port());
    ASSERT_TRUE(telnet.log_in("Tess Telnet", "telnet42"));
    int status = 0;
    const std::string nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
    EXPECT_EQ(status, 0);
    const std::regex row("   1  busy   Sam Caller .* \\d+:\\d\\d:\\d\\d +\\d+:\\d\\d:\\d\\d +SSH +127\\.0\\.0\\.1\\n"
                         "   2  busy   Tess Telnet .* telnet +127\\.0\\.0\\.1\\n");
    EXPECT_TRUE(std::regex_search(nodes, row)) << nodes;

    const std::time_t before = std::time(nullptr);
    ssh.send("f");
    ASSERT_TRUE(ssh.expect("File areas"));
    const std::regex heard("\\nheard (\\d+)\\n");
    EXPECT_TRUE(wait_until([&] {
        std::smatch found;
        const std::string file = read_text(system.file("NODES/NODE1.STATUS"));
        return std::regex_search(file, found, heard) && std::stoll(found[1]) >= before;
    })) << read_text(system.file("NODES/NODE1.STATUS"));
}

TEST_F(ssh_node, the_name_new_registers_through_the_dialogue) {
    // The registering call stays on line while the new user calls again.
    std::ofstream(system.file("pexhost.ini"), std::ios::app) << "\n[Logins]\nNodesPerUser = 2\n";
    Server server(system, ssh_arguments());
    SshClient client(server.ssh_port());
    ASSERT_FALSE(client.none(caller_name)); // only the registration name goes without a password
    ASSERT_TRUE(client.none("new"));
    ASSERT_TRUE(client.open_shell());
    ASSERT_TRUE(client.expect("Your name: "));
    client.send("Nina Newcomer\r");
    ASSERT_TRUE(client.expect("Register as a new user? [Y/n] "));
    client.send("y");
    for (const char *answer : {"\r", "Harbourtown\r", "\r"})
        client.send(answer);
    ASSERT_TRUE(client.expect("Your language [1-2, Enter for 1]: "));
    client.send("2");
    ASSERT_TRUE(client.expect("Choose a password"));
    client.send("nina-pass1\r");
    ASSERT_TRUE(client.expect("The same password again: "));
    client.send("nina-pass1\r");
    EXPECT_TRUE(client.expect("Your choice: ", std::chrono::seconds(20)));
    EXPECT_TRUE(wait_until([&] { return log_lines("Nina Newcomer registered as a new user from 127.0.0.1") == 1; }))
        << log();
    EXPECT_EQ(stored_level(system, "Nina Newcomer"), 10);

    SshClient again(server.ssh_port());
    EXPECT_TRUE(ssh_log_in(again, "Nina Newcomer", "nina-pass1"));
}

TEST_F(ssh_node, every_way_the_connection_ends_is_a_loss_of_carrier_and_a_logoff_is_not) {
    struct Case {
        std::string name;
        std::function<void(SshClient &)> end;
        std::string reason;
    } cases[] = {
        {"Drop Channel", [](SshClient &c) { c.close_channel(); }, "(the caller closed the SSH channel)"},
        {"Drop Socket", [](SshClient &c) { c.close_now(); }, "(the caller closed the connection)"},
    };
    Server server(system, ssh_arguments());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string &name = c.name;
        system.add_user(name, "dropping1");
        SshClient client(server.ssh_port());
        ASSERT_TRUE(ssh_log_in(client, name, "dropping1"));
        client.send("f");
        ASSERT_TRUE(client.expect("File areas"));
        c.end(client);
        EXPECT_TRUE(wait_until([&] { return log_lines(name + ": carrier lost in FILES " + c.reason) == 1; })) << log();
        EXPECT_TRUE(wait_until([&] { return stored_level(system, name) == 5; }));
    }
    SshClient leaving(server.ssh_port());
    ASSERT_TRUE(ssh_log_in(leaving, caller_name, caller_password));
    leaving.send("g");
    ASSERT_TRUE(leaving.expect("Leave Harbour Light?"));
    leaving.send("y");
    EXPECT_TRUE(leaving.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log().find("Sam Caller") != std::string::npos; }));
    EXPECT_EQ(log_lines("Sam Caller: carrier lost"), 0) << log();
    EXPECT_EQ(stored_level(system, caller_name), 50);
}

TEST_F(ssh_node, a_client_that_stops_answering_keepalives_is_a_lost_carrier_and_a_quiet_one_is_not) {
    system.add_user("Quiet Caller", "quietly1");
    Server server(system, ssh_arguments());
    SshClient silent(server.ssh_port());
    SshClient quiet(server.ssh_port());
    ASSERT_TRUE(ssh_log_in(silent, caller_name, caller_password));
    ASSERT_TRUE(ssh_log_in(quiet, "Quiet Caller", "quietly1"));
    // The silent client's socket stays open and its system acknowledges every segment, but
    // its SSH side no longer answers: only the keepalives' missing answers show it. The quiet
    // one types nothing either, yet answers each keepalive as its session reads.
    EXPECT_TRUE(wait_until(
        [&] {
            quiet.expect("no such text", std::chrono::milliseconds(200));
            return log_lines("Sam Caller: carrier lost in MAIN (the caller's SSH client stopped answering") == 1;
        },
        std::chrono::seconds(30)))
        << log();
    EXPECT_EQ(log_lines("Quiet Caller: carrier lost"), 0) << log();
    quiet.send("f");
    EXPECT_TRUE(quiet.expect("File areas"));
}

TEST_F(ssh_node, a_caller_whose_network_goes_silent_is_noticed_within_20_seconds) {
    // The caller's packets are dropped by a firewall rule, in a network namespace of the
    // test's own so that nothing outside it is touched.
    const SilentNetwork network;
    if (!network.skip_reason().empty())
        GTEST_SKIP() << network.skip_reason();
    Server server(system, ssh_arguments());
    ASSERT_GT(server.ssh_port(), 0) << server.output();
    SshClient client(server.ssh_port(), "127.0.0.9");
    ASSERT_TRUE(ssh_log_in(client, caller_name, caller_password));
    client.send("f");
    ASSERT_TRUE(client.expect("File areas"));
    ASSERT_TRUE(client.expect("Your choice: "));
    const std::string port = std::to_string(client.local_port());
    ASSERT_EQ(std::system(("nft add rule inet silent in ip saddr 127.0.0.9 tcp sport " + port +
                           " drop && nft add rule inet silent in ip daddr 127.0.0.9 tcp dport " + port + " drop")
                              .c_str()),
              0);
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller: carrier lost in FILES (") == 1; }, 20s)) << log();
    EXPECT_TRUE(wait_until([&] { return stored_level(system, caller_name) == 5; }));
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "Sam Caller\n");
}

TEST_F(ssh_node, alt_h_from_the_console_hangs_an_ssh_caller_up_without_punishment) {
    Server server(system, ssh_arguments());
    SshClient client(server.ssh_port());
    ASSERT_TRUE(ssh_log_in(client, caller_name, caller_password));
    client.send("f");
    ASSERT_TRUE(client.expect("File areas"));
    int status = 0;
    run_pexhost({"console", "--sysdir", system.path(), "1"}, "\x1bh", status); // a terminal's ESC h
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("Sysop pressed [ALT][H] in FILES!") == 1; })) << log();
    EXPECT_TRUE(wait_until([&] { return log_lines("line dropped in FILES (the module hung up the line)") == 1; }));
    EXPECT_EQ(log_lines("Dropped Carrier"), 0);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(stored_level(system, caller_name), 50);
}

TEST_F(ssh_node, openssh_killed_mid_call_is_a_loss_of_carrier) {
    if (std::system("command -v sshpass >/dev/null && command -v ssh >/dev/null") != 0)
        GTEST_SKIP() << "OpenSSH's client and sshpass are not installed (scripts/install-deps)";
    Server server(system, ssh_arguments());
    // OpenSSH as a caller runs it, under sshpass for the password; its input is a pipe the
    // test holds, so that the client stays until it is killed.
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    const pid_t client = fork();
    if (client == 0) {
        dup2(input[0], STDIN_FILENO);
        close(input[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string port = std::to_string(server.ssh_port());
        execlp("sshpass", "sshpass", "-p", caller_password.c_str(), "ssh", "-tt", "-o", "StrictHostKeyChecking=no",
               "-o", "UserKnownHostsFile=/dev/null", "-o", "PubkeyAuthentication=no", "-p", port.c_str(), "-l",
               caller_name.c_str(), "127.0.0.1", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(input[0]);
    ASSERT_TRUE(wait_until([&] { return log_lines("Sam Caller is on node 1") == 1; }, 20s)) << log();
    ASSERT_EQ(write(input[1], "f", 1), 1);
    ASSERT_TRUE(wait_until([&] {
        return read_text(system.file("NODES/NODE1.STATUS")).find("FILES") != std::string::npos;
    })) << read_text(system.file("NODES/NODE1.STATUS"));
    // The ssh that sshpass started dies without a word to the node; then sshpass goes too.
    std::istringstream children(
        read_text("/proc/" + std::to_string(client) + "/task/" + std::to_string(client) + "/children"));
    pid_t ssh = 0;
    ASSERT_TRUE(children >> ssh);
    kill(ssh, SIGKILL);
    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    close(input[1]);
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller: carrier lost in FILES (") == 1; }, 20s)) << log();
    EXPECT_TRUE(wait_until([&] { return stored_level(system, caller_name) == 5; }));
}

// A key made with OpenSSH's ssh-keygen, as a caller makes theirs: FILE and FILE.pub.
std::string make_key(const SystemCopy &system, const std::string &name) {
    const std::string path = system.file(name);
    const std::string command = "ssh-keygen -q -t ed25519 -N '' -C " + name + "@test -f " + path + " >/dev/null";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

TEST_F(ssh_node, a_key_added_by_the_sysop_logs_in_alone_until_it_is_removed) {
    const std::string key = make_key(system, "sam_key");
    const std::string other = make_key(system, "other_key");
    ASSERT_FALSE(key.empty());
    ASSERT_FALSE(other.empty());
    int status = 0;
    const std::string added = run_pexhost({"user", "key", "add", "sam caller", key + ".pub", "--sysdir", system.path()},
                                          "", status);
    ASSERT_EQ(status, 0) << added;
    const std::size_t at = added.find("SHA256:");
    ASSERT_NE(at, std::string::npos) << added;
    const std::string fingerprint = added.substr(at, added.find(' ', at) - at);
    const std::string listed = run_pexhost({"user", "key", "list", "Sam Caller", "--sysdir", system.path()}, "", status);
    EXPECT_EQ(listed, "ssh-ed25519 " + fingerprint + " sam_key@test\n");

    // Files that hold no public key are refused, and nothing is stored.
    for (const std::string &bad : {key, system.file("pexhost.ini")}) {
        SCOPED_TRACE(bad);
        run_pexhost({"user", "key", "add", "Sam Caller", bad, "--sysdir", system.path()}, "", status);
        EXPECT_EQ(status, 1);
    }

    Server server(system, ssh_arguments());
    {
        SshClient stranger(server.ssh_port());
        EXPECT_FALSE(stranger.key(caller_name, other));
        EXPECT_TRUE(stranger.still_connected()) << "a key not held is no reason to end the call";
    }
    {
        SshClient client(server.ssh_port());
        ASSERT_TRUE(client.key(caller_name, key));
        ASSERT_TRUE(client.open_shell());
        EXPECT_TRUE(client.expect("Your choice: "));
        EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged on with the SSH key " + fingerprint) == 1; }))
            << log();
    }
    run_pexhost({"user", "key", "remove", "Sam Caller", fingerprint, "--sysdir", system.path()}, "", status);
    EXPECT_EQ(status, 0);
    SshClient after(server.ssh_port());
    EXPECT_FALSE(after.key(caller_name, key));
}

TEST_F(ssh_node, a_refused_name_is_refused_with_its_key_too) {
    const std::string key = make_key(system, "sam_key");
    int status = 0;
    run_pexhost({"user", "key", "add", "Sam Caller", key + ".pub", "--sysdir", system.path()}, "", status);
    ASSERT_EQ(status, 0);
    std::ofstream(system.file("TRASHCAN.CTL"), std::ios::app) << "Sam Caller\n";
    Server server(system, ssh_arguments());
    SshClient client(server.ssh_port());
    EXPECT_FALSE(client.key(caller_name, key));
    EXPECT_NE(client.banner().find("may not log in here"), std::string::npos) << client.banner();
    EXPECT_TRUE(wait_until([&] { return !client.still_connected(); }));
}

// Debian's OpenSSH client, as the caller, asking for a command on the node: what it prints
// is what the caller is shown.
test_support::ProgramRun openssh_as_caller(int port) {
    return test_support::run_program("/usr/bin/ssh", {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                                                      "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-p",
                                                      std::to_string(port), "-l", caller_name, "127.0.0.1", "true"});
}

// OpenSSH turned away before any SSH (every node busy, a banned address) shows the reason the
// listener gives, from a disconnect in SSH, and no reset of the connection.
TEST_F(ssh_node, an_ssh_client_turned_away_is_told_why_in_ssh) {
    struct Case {
        const char *name;
        std::function<void(SystemCopy &)> prepare;
        const char *shown;
    };
    const Case cases[] = {
        {"every node busy", [](SystemCopy &) {}, "All 1 nodes are busy. Please call again later."},
        {"a banned address",
         [](SystemCopy &system) {
             std::ofstream(system.file("pexhost.ini"), std::ios::app) << "\n[Logins]\nBanAfter = 1\nFailureDelay = 0\n";
         },
         "Too many failed logins from your address. Please call again later."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemCopy copy;
        copy.add_user(caller_name, caller_password);
        c.prepare(copy);
        std::vector<std::string> arguments = ssh_arguments();
        arguments.insert(arguments.end(), {"--nodes", "1"});
        Server server(copy, arguments);
        ASSERT_GT(server.ssh_port(), 0);
        // One call from the address in its login holds what a single node can give it; a
        // wrong password gets the address banned.
        Caller holder(server.port());
        ASSERT_TRUE(holder.expect("Your name: "));
        if (std::string(c.name) == "a banned address") {
            holder.send(caller_name + "\r\n");
            ASSERT_TRUE(holder.expect("Password: "));
            holder.send("wrong-password\r\n");
            ASSERT_TRUE(wait_until([&] {
                return read_text(copy.file("PEXHOST.LOG")).find("banned") != std::string::npos;
            })) << read_text(copy.file("PEXHOST.LOG"));
            // The banned call ends, and its process with it: the listener, which never waits for a
            // writer of the record, can tell the ban only once that last writer has closed it,
            // and has the node free once it has collected the process.
            ASSERT_TRUE(holder.wait_closed());
            const std::string calls = "/proc/" + std::to_string(server.pid()) + "/task/" +
                                      std::to_string(server.pid()) + "/children";
            ASSERT_TRUE(wait_until([&] { return read_text(calls).empty(); })) << read_text(calls);
        }
        const test_support::ProgramRun ssh = openssh_as_caller(server.ssh_port());
        EXPECT_NE(ssh.status, 0);
        EXPECT_NE(ssh.err.find("Received disconnect from 127.0.0.1"), std::string::npos) << ssh.err;
        EXPECT_NE(ssh.err.find(c.shown), std::string::npos) << ssh.err << read_text(copy.file("PEXHOST.LOG"));
        EXPECT_EQ(ssh.err.find("reset"), std::string::npos) << ssh.err;
    }
}

// The bases a node opens for each call, and the words a caller reads when it cannot.
struct UnopenableBase {
    const char *base;
    const char *shown;
};
const UnopenableBase unopenable_bases[] = {
    {"users.db", "Sorry, the system cannot take calls now."},
    {"logins.db", "Sorry, no logins are possible now."},
};

// The base replaced by a folder of that name once the system runs: no node opens it.
void put_out_of_reach(const SystemCopy &copy, const std::string &base) {
    ASSERT_EQ(std::rename(copy.file(base).c_str(), copy.file(base + ".away").c_str()), 0);
    ASSERT_EQ(mkdir(copy.file(base).c_str(), 0700), 0);
}

// The key exchange begins before the node opens its bases: a node that then cannot open one
// ends the call in SSH, with the words a telnet caller reads, and never lets it log in.
TEST_F(ssh_node, a_node_that_cannot_open_its_bases_tells_the_ssh_client_why) {
    for (const UnopenableBase &c : unopenable_bases) {
        SCOPED_TRACE(c.base);
        SystemCopy copy;
        copy.add_user(caller_name, caller_password);
        Server server(copy, ssh_arguments());
        ASSERT_GT(server.ssh_port(), 0);
        ASSERT_NO_FATAL_FAILURE(put_out_of_reach(copy, c.base));
        const test_support::ProgramRun ssh = openssh_as_caller(server.ssh_port());
        const std::string log = read_text(copy.file("PEXHOST.LOG"));
        EXPECT_NE(ssh.status, 0);
        EXPECT_NE(ssh.err.find("Received disconnect from 127.0.0.1"), std::string::npos) << ssh.err;
        EXPECT_NE(ssh.err.find(c.shown), std::string::npos) << ssh.err << log;
        EXPECT_EQ(ssh.err.find("Permission denied"), std::string::npos) << ssh.err;
        EXPECT_EQ(log.find("logged in"), std::string::npos) << log;
        EXPECT_EQ(log.find(" is on node "), std::string::npos) << log;
    }
}

// The node's turn-away waits for the client's close a moment only: a client that sends its
// identification and then neither goes on nor closes is still told why in the clear, and the
// node's process ends while the client holds its side open.
TEST_F(ssh_node, a_node_turning_a_caller_away_ends_while_the_client_holds_on) {
    for (const UnopenableBase &c : unopenable_bases) {
        SCOPED_TRACE(c.base);
        SystemCopy copy;
        Server server(copy, ssh_arguments());
        ASSERT_GT(server.ssh_port(), 0);
        ASSERT_NO_FATAL_FAILURE(put_out_of_reach(copy, c.base));
        Caller holder(server.ssh_port(), false); // raw bytes: no key exchange past its identification
        ASSERT_TRUE(holder.connected());
        holder.send("SSH-2.0-OpenSSH_9.2p1\r\n");
        EXPECT_TRUE(holder.wait_closed()); // the node's end of the output
        const std::string calls = "/proc/" + std::to_string(server.pid()) + "/task/" + std::to_string(server.pid()) +
                                  "/children";
        EXPECT_TRUE(wait_until([&] { return read_text(calls).empty(); })) << read_text(calls);
        EXPECT_EQ(holder.screen().rfind("SSH-2.0-", 0), 0u) << holder.screen();
        EXPECT_NE(holder.screen().find(c.shown), std::string::npos) << holder.screen();
    }
}

// A name under attack: callers from 32 addresses keep guessing Sam's password over telnet, each
// calling again as soon as a call ends. Sam, from an address never seen, logs in with his SSH
// key at once: a key proves itself and waits on no delay the guesses put on the name.
TEST_F(ssh_node, a_key_login_is_not_slowed_by_guesses_at_the_name) {
    const std::string key = make_key(system, "sam_key");
    ASSERT_FALSE(key.empty());
    int status = 0;
    run_pexhost({"user", "key", "add", caller_name, key + ".pub", "--sysdir", system.path()}, "", status);
    ASSERT_EQ(status, 0);
    Server server(system, ssh_arguments());
    ASSERT_GT(server.ssh_port(), 0);

    std::atomic<bool> attacking{true};
    std::atomic<int> guesses{0};
    std::vector<std::thread> attackers;
    for (int address = 0; address < 32; ++address) {
        attackers.emplace_back([&, address] {
            const std::string from = "127.0.1." + std::to_string(10 + address);
            for (int call = 0; attacking && call < 200; ++call) {
                Caller bot(server.port(), true, from);
                if (!bot.expect("Your name: ", 2s))
                    continue;
                bot.send(caller_name + "\r\n");
                for (int guess = 0; attacking && guess < 3 && bot.expect("Password: ", 5s); ++guess) {
                    bot.send("guess-" + std::to_string(address) + "-" + std::to_string(call) + "\r\n");
                    ++guesses;
                }
            }
        });
    }
    // The guesses have put the name's delay in place before Sam calls.
    ASSERT_TRUE(wait_until([&] { return log_lines("wrong password for Sam Caller") >= 4; }, 30s)) << log();
    const auto began = std::chrono::steady_clock::now();
    SshClient sam(server.ssh_port(), "127.0.2.1");
    const bool in = sam.key(caller_name, key) && sam.open_shell() && sam.expect("Your choice: ");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    attacking = false;
    for (auto &attacker : attackers)
        attacker.join();
    EXPECT_TRUE(in) << log();
    std::printf("a key login under %d guesses from 32 addresses: %s after %.2f s\n", guesses.load(),
                in ? "logged in" : "not in", seconds);
}

} // namespace
} // namespace node_test
