// The login protections end to end: the real pexhost serve on a scratch system directory,
// called over loopback from several source addresses (127.0.0.2, 127.0.0.3 ... as different
// callers). The delays are set small in [Logins] so that each run takes seconds; what the
// tests look at is what a sysop would: the log, what each caller saw, and the memory of the
// node processes.
#include "tests/support/NodeFixture.h"

#include "pexhost/guard/PasswordCheckLimit.h"
#include "pexhost/users/UserStore.h"
#include "tests/support/RunProgram.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace node_test {
namespace {

using Clock = std::chrono::steady_clock;

class node_guard : public NodeFixture {
protected:
    // Appends a [Logins] section to the copy's pexhost.ini.
    void set_logins(const std::string &lines) {
        std::ofstream(system.file("pexhost.ini"), std::ios::app) << "\n[Logins]\n" << lines;
    }
};

TEST_F(node_guard, brute_force_is_slowed_then_banned_while_the_real_caller_logs_in) {
    constexpr int ban_after = 8;
    set_logins("FailureDelay = 50\nLongestDelay = 400\nFailureWindow = 120\nBanAfter = " + std::to_string(ban_after) +
               "\nBanTime = 60\n");
    system.add_user("John Caller", "correct-horse");
    Server server(system, {"--nodes", "12"});
    ASSERT_TRUE(server.started()) << server.output();

    // Eight connections from 127.0.0.2 guess John's password for four seconds, each
    // calling again as soon as its call ends, as a bot does.
    const auto attack_time = 4s;
    const auto began = Clock::now();
    std::atomic<int> sent{0}, turned_away{0};
    std::vector<std::thread> attackers;
    for (int connection = 0; connection < 8; ++connection) {
        attackers.emplace_back([&, connection] {
            for (int call = 0; Clock::now() - began < attack_time; ++call) {
                Caller bot(server.port(), true, "127.0.0.2");
                if (!bot.expect("Your name: ", 2s)) {
                    turned_away += bot.screen().find("Too many failed logins from your address") != std::string::npos;
                    std::this_thread::sleep_for(20ms);
                    continue;
                }
                bot.send("John Caller\r\n");
                for (int guess = 0; guess < 3 && bot.expect("Password: ", 2s); ++guess) {
                    bot.send("guess-" + std::to_string(connection) + "-" + std::to_string(call) + "-" +
                             std::to_string(guess) + "\r\n");
                    ++sent;
                }
            }
        });
    }
    // The real John calls from elsewhere in the middle of it.
    std::this_thread::sleep_for(1s);
    Caller john(server.port(), true, "127.0.0.3");
    const bool john_in = john.log_in("John Caller", "correct-horse");
    for (auto &attacker : attackers)
        attacker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_TRUE(john_in) << john.screen();

    // Every check counted; the address banned once it reached BanAfter; the checks that
    // ran before the ban are all there were.
    ASSERT_TRUE(wait_until([&] { return log_lines("address 127.0.0.2 banned for 60 s") == 1; })) << log();
    const int checked = log_lines("login failed from 127.0.0.2: wrong password for John Caller");
    EXPECT_GE(checked, ban_after);
    EXPECT_LE(checked, ban_after + 2) << log();
    EXPECT_GT(turned_away.load(), 0);
    std::printf("brute force: %d guesses sent, %d checked in %.1f s (%.0f a minute), %d calls turned away\n",
                sent.load(), checked, seconds, checked * 60 / seconds, turned_away.load());

    // A banned address is turned away by the listener before it gets a node.
    const int calls_before = log_lines("call from 127.0.0.2");
    Caller banned(server.port(), true, "127.0.0.2");
    EXPECT_TRUE(banned.expect("Too many failed logins from your address"));
    EXPECT_TRUE(banned.wait_closed());
    EXPECT_EQ(banned.screen().find("Your name: "), std::string::npos);
    EXPECT_EQ(log_lines("call from 127.0.0.2"), calls_before);
    EXPECT_EQ(log().find("guess-"), std::string::npos); // no password is ever logged

    // fail2ban's own reader finds each failed check of the log, with the caller's address.
    const std::vector<std::string> matches = fail2ban_matches(system.file("PEXHOST.LOG"));
    EXPECT_EQ(static_cast<int>(matches.size()), checked) << log();
    for (const std::string &address : matches)
        EXPECT_EQ(address, "127.0.0.2");
}

// The listener keeps the bans in memory between changes of the record; a ban the sysop
// writes into logins.db, and its lift, hold from the very next call, and a ban a node writes
// holds for the call after it (the brute-force test above).
TEST_F(node_guard, a_ban_the_sysop_writes_or_lifts_holds_for_the_next_call) {
    const std::string record = system.file("logins.db");
    const auto sysop_edit = [&](const std::string &sql) {
        const test_support::ProgramRun edit = test_support::run_program("/usr/bin/sqlite3", {record, sql});
        ASSERT_EQ(edit.status, 0) << edit.err;
    };
    Server server(system);
    ASSERT_TRUE(server.started());
    const struct {
        const char *name;
        const char *sql; // empty: the record as it is
        bool banned;
    } steps[] = {
        {"no ban yet", "", false},
        {"banned by the sysop",
         "INSERT OR REPLACE INTO bans (address, until) VALUES (CAST('127.0.0.5' AS BLOB), "
         "CAST(strftime('%s', 'now') AS INTEGER) * 1000 + 600000)",
         true},
        {"still banned", "", true},
        {"another address banned",
         "INSERT OR REPLACE INTO bans (address, until) VALUES (CAST('127.0.0.6' AS BLOB), "
         "CAST(strftime('%s', 'now') AS INTEGER) * 1000 + 600000)",
         true},
        {"lifted by the sysop", "DELETE FROM bans WHERE address = CAST('127.0.0.5' AS BLOB)", false},
        {"a ban that has run out", "UPDATE bans SET until = 1", false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.name);
        if (*step.sql != '\0')
            sysop_edit(step.sql);
        Caller caller(server.port(), true, "127.0.0.5");
        if (step.banned) {
            EXPECT_TRUE(caller.expect("Too many failed logins from your address")) << caller.screen();
            EXPECT_TRUE(caller.wait_closed());
        } else {
            EXPECT_TRUE(caller.expect("Your name: ")) << caller.screen();
        }
    }
}

// Callers from many addresses of one IPv6 /64, in a network namespace of the test's own: the
// guesses of each address count towards one ban of the network, which the listener then turns
// away from every address of it, and the network registers as one caller; an address of
// another network is a caller of its own.
TEST_F(node_guard, the_addresses_of_one_ipv6_network_are_one_caller) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    for (int host = 1; host <= 8; ++host)
        ASSERT_EQ(std::system(("ip -6 addr add 2001:db8:1:2::" + std::to_string(host) + "/64 dev lo nodad").c_str()), 0);
    ASSERT_EQ(std::system("ip -6 addr add 2001:db8:9:9::1/64 dev lo nodad"), 0);
    add_caller();
    set_logins("FailureDelay = 0\nBanAfter = 3\nBanTime = 60\nRegistrationsPerHour = 1\n");
    // The network is one caller for its nodes too: room for the calls before each guess, whose
    // processes may still be ending when the next one comes.
    system.set_ini_value("pexhost.ini", "NodesPerAddress", "8");
    Server server(system, {"--listen", "[::]:0"});
    ASSERT_TRUE(server.started()) << server.output();

    // One registration for the whole network.
    const auto registers = [&](const std::string &from, const std::string &name) {
        Caller caller(server.port(), true, from);
        if (!caller.expect("Your name: "))
            return false;
        caller.send(name + "\r\n");
        if (!caller.expect("Register as a new user? [Y/n] "))
            return false;
        caller.send("y");
        for (const char *answer : {"\r", "Harbourtown\r", "\r", "1"})
            caller.send(answer);
        if (!caller.expect("Choose a password", 10s))
            return false;
        caller.send("nina-pass1\r");
        if (!caller.expect("The same password again: "))
            return false;
        caller.send("nina-pass1\r");
        return caller.expect("Your choice: ", 20s);
    };
    EXPECT_TRUE(registers("2001:db8:1:2::1", "Nina One"));
    EXPECT_FALSE(registers("2001:db8:1:2::2", "Nina Two"));
    EXPECT_EQ(log_lines("registration of Nina Two from 2001:db8:1:2::2 refused: 1 new users from that address in "
                        "the last hour"),
              1)
        << log();

    // Three guesses from three addresses of the network ban it.
    for (int host = 3; host <= 5; ++host) {
        Caller guesser(server.port(), true, "2001:db8:1:2::" + std::to_string(host));
        ASSERT_TRUE(guesser.expect("Your name: ")) << guesser.screen() << log();
        guesser.send(caller_name + "\r\n");
        ASSERT_TRUE(guesser.expect("Password: ")) << guesser.screen() << log();
        guesser.send("wrong-guess\r\n");
        ASSERT_TRUE(guesser.expect("Wrong password.", 20s));
    }
    ASSERT_TRUE(wait_until([&] {
        return log_lines("address 2001:db8:1:2::/64 banned for 60 s after 3 failed logins") == 1;
    })) << log();
    Caller banned(server.port(), true, "2001:db8:1:2::8");
    EXPECT_TRUE(banned.expect("Too many failed logins from your address"));
    EXPECT_EQ(banned.screen().find("Your name: "), std::string::npos);

    Caller elsewhere(server.port(), true, "2001:db8:9:9::1");
    EXPECT_TRUE(elsewhere.log_in(caller_name, caller_password)) << elsewhere.screen() << log();
}

// Names tried one after another cost what passwords do: each name that is not a user's waits
// out the address's delay before it is answered, counts as a failed login in the one form of
// the log (which fail2ban reads), and gets the address banned at BanAfter; a newcomer who
// registers is not counted.
TEST_F(node_guard, names_tried_at_the_prompt_are_throttled_logged_and_banned) {
    constexpr int ban_after = 6;
    set_logins("FailureDelay = 50\nLongestDelay = 400\nFailureWindow = 120\nBanAfter = " + std::to_string(ban_after) +
               "\nBanTime = 60\n");
    Server server(system, {"--nodes", "8"});
    ASSERT_TRUE(server.started()) << server.output();

    // A bot from 127.0.0.2 tries names, declining each registration, two calls at a time,
    // until the listener turns it away for the ban (40 calls each at most).
    std::atomic<int> tried{0};
    std::vector<std::thread> bots;
    for (int connection = 0; connection < 2; ++connection) {
        bots.emplace_back([&, connection] {
            for (int call = 0; call < 40; ++call) {
                Caller bot(server.port(), true, "127.0.0.2");
                if (!bot.expect("Your name: ", 10s)) {
                    if (bot.screen().find("Too many failed logins from your address") != std::string::npos)
                        return;
                    continue;
                }
                for (int name = 0; name < 3; ++name) {
                    bot.send("Probe " + std::to_string(connection) + "x" + std::to_string(call) + "x" +
                             std::to_string(name) + "\r\n");
                    ++tried;
                    if (!bot.expect("Register as a new user? [Y/n] ", 10s))
                        break;
                    bot.send("n");
                    if (!bot.expect("Your name: ", 10s))
                        break;
                }
            }
        });
    }
    for (auto &bot : bots)
        bot.join();
    ASSERT_TRUE(wait_until([&] { return log_lines("address 127.0.0.2 banned for 60 s") == 1; })) << log();
    const int failures = log_lines("login failed from 127.0.0.2: unknown name Probe ");
    EXPECT_GE(failures, ban_after);
    EXPECT_LE(failures, ban_after + 2) << log();
    EXPECT_GE(tried.load(), failures);
    // Banned, the address is turned away before it can try another name.
    Caller banned(server.port(), true, "127.0.0.2");
    EXPECT_TRUE(banned.expect("Too many failed logins from your address"));
    EXPECT_EQ(banned.screen().find("Your name: "), std::string::npos);
    const std::vector<std::string> matches = fail2ban_matches(system.file("PEXHOST.LOG"));
    EXPECT_EQ(static_cast<int>(matches.size()), failures) << log();

    // A newcomer from elsewhere who registers is no failure.
    Caller newcomer(server.port(), true, "127.0.0.3");
    ASSERT_TRUE(newcomer.expect("Your name: "));
    newcomer.send("Nina Newcomer\r\n");
    ASSERT_TRUE(newcomer.expect("Register as a new user? [Y/n] "));
    newcomer.send("y");
    EXPECT_TRUE(newcomer.expect("Welcome, Nina Newcomer. A few questions first.")) << newcomer.screen();
    EXPECT_EQ(log_lines("login failed from 127.0.0.3"), 0) << log();
}

// The memory of the listener's node processes, as one sweep over /proc reads them: which
// are in an Argon2id check (a resident size 40 MiB past idle_kib, what a node takes without
// one), how many, and their resident sizes summed.
struct NodeMemory {
    int checking = 0;
    long long resident_kib = 0;
    long long largest_kib = 0; // of one process
    std::set<pid_t> in_check;
};

NodeMemory node_memory(pid_t server, long long idle_kib = 0) {
    std::istringstream children(
        read_text("/proc/" + std::to_string(server) + "/task/" + std::to_string(server) + "/children"));
    NodeMemory memory;
    for (pid_t child; children >> child;) {
        std::istringstream status(read_text("/proc/" + std::to_string(child) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) {
                const long long kib = std::atoll(line.c_str() + 6);
                if (kib > idle_kib + 40 * 1024) { // a check takes 64 MiB
                    ++memory.checking;
                    memory.in_check.insert(child);
                }
                memory.resident_kib += kib;
                memory.largest_kib = std::max(memory.largest_kib, kib);
            }
    }
    return memory;
}

// The checks running at one moment. A sweep takes time (long on a loaded machine), so one
// sweep may see a node whose check ends during it and another whose check begins after: more
// than ever ran at once. A node seen in its check by two sweeps, one after the other, was in
// it at the moment between them (a node runs one check at a time), so the nodes both sweeps
// see were all in their checks at that moment.
int nodes_in_a_password_check(pid_t server, long long idle_kib) {
    const NodeMemory first = node_memory(server, idle_kib);
    const NodeMemory second = node_memory(server, idle_kib);
    return static_cast<int>(std::count_if(second.in_check.begin(), second.in_check.end(),
                                          [&](pid_t node) { return first.in_check.count(node) > 0; }));
}

// Whether a process other than this one has the file open: a node waiting for a turn at the
// password check holds the lock file open while it tries its slots.
bool opened_by_another_process(const std::string &path) {
    const std::string own = std::to_string(getpid());
    std::error_code error;
    for (const auto &process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        if (pid == own || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd.path(), gone) == path)
                return true;
        }
    }
    return false;
}

// Every turn at the password check is taken (by this test): a caller who hangs up while
// their node waits for one is logged as having hung up, not as a stopping system or a
// system too busy.
TEST_F(node_guard, a_caller_who_hangs_up_waiting_for_a_check_turn_is_logged_as_that) {
    add_caller();
    set_logins("PasswordChecks = 1\n");
    const std::string lock = system.file("logins.lock");
    pexhost::PasswordCheckSlot taken;
    ASSERT_TRUE(taken.take(lock, 1, Clock::now(), {}));
    ASSERT_TRUE(taken.held());
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send(caller_name + "\r\n");
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send(caller_password + "\r\n");
    ASSERT_TRUE(wait_until([&] { return opened_by_another_process(lock); })) << "the node waits for a turn";
    caller.close_now();
    EXPECT_TRUE(wait_until([&] {
        return log_lines("the caller left during the login (the caller hung up while the login waited)") == 1;
    })) << log();
    EXPECT_EQ(log_lines("the system is stopping"), 0) << log();
    EXPECT_EQ(log_lines("no turn for a password check"), 0) << log();
}

TEST_F(node_guard, parallel_logins_never_run_more_password_checks_at_once_than_the_limit) {
    constexpr int callers = 8;
    for (int i = 0; i < callers; ++i)
        system.add_user("Caller " + std::to_string(i), "password-" + std::to_string(i));
    set_logins("PasswordChecks = 2\n");
    const struct {
        const char *limit;
        int most_at_once; // the bound the run must keep, or 0 for the run without a bound
    } rounds[] = {{"2", 2}, {"8", 0}};
    for (const auto &round : rounds) {
        SCOPED_TRACE(std::string("PasswordChecks = ") + round.limit);
        system.set_ini_value("pexhost.ini", "PasswordChecks", round.limit);
        Server server(system, {"--nodes", std::to_string(callers)});
        ASSERT_TRUE(server.started()) << server.output();
        std::vector<std::unique_ptr<Caller>> calls;
        for (int i = 0; i < callers; ++i) {
            calls.push_back(std::make_unique<Caller>(server.port(), true, "127.0.0." + std::to_string(10 + i)));
            ASSERT_TRUE(calls.back()->expect("Your name: "));
            calls.back()->send("Caller " + std::to_string(i) + "\r\n");
        }
        for (auto &call : calls)
            ASSERT_TRUE(call->expect("Password: "));
        // Every call waits at its password prompt: none is in a check yet, so the largest of
        // them is what each process holds without one (a sanitizer's build holds far more).
        const long long idle_kib = node_memory(server.pid()).largest_kib;

        std::atomic<bool> sampling{true};
        int most = 0;
        std::thread sampler([&] {
            while (sampling) {
                most = std::max(most, nodes_in_a_password_check(server.pid(), idle_kib));
                std::this_thread::sleep_for(1ms);
            }
        });
        for (int i = 0; i < callers; ++i)
            calls[static_cast<std::size_t>(i)]->send("password-" + std::to_string(i) + "\r\n");
        int logged_in = 0;
        for (auto &call : calls)
            logged_in += call->expect("Your choice: ", 30s);
        sampling = false;
        sampler.join();
        EXPECT_EQ(logged_in, callers);
        // Logged off by the system, not dropped: a drop would put them on TRASHCAN.CTL.
        EXPECT_EQ(server.stop(), 0);
        std::printf("PasswordChecks = %s: at most %d checks seen at once\n", round.limit, most);
        if (round.most_at_once > 0) {
            EXPECT_LE(most, round.most_at_once);
            EXPECT_GE(most, 1); // the sampling saw the checks
        } else {
            EXPECT_GT(most, 2); // without the bound the checks overlap: the measure can see it
        }
    }
}

// 250 callers, one per address, send their passwords at one moment to 250 nodes. Each is
// logged in, the checks at once never pass PasswordChecks, and the nodes' memory stays
// within what the limit allows: PasswordChecks x 64 MiB above 250 idle nodes, where 250
// unbounded checks would take 16 GiB. The run is the checks in turns of the limit, about
// 0.1 s each: here (15 cores) the logins take 7 s and the test 8 s; on two cores (taskset
// -c 0,1) 18 to 21 s and 22 s, far inside the LoginTimeout of 180 s given to the run.
// A memory figure of the plain build: under AddressSanitizer every node process is several
// times larger (its shadow memory), so 250 of them would measure the sanitizer, not the limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitizer_build = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitizer_build = true;
#else
constexpr bool sanitizer_build = false;
#endif
#else
constexpr bool sanitizer_build = false;
#endif

TEST_F(node_guard, two_hundred_and_fifty_parallel_logins_stay_within_the_memory_of_the_limit) {
    if (sanitizer_build)
        GTEST_SKIP() << "a memory bound of the plain build: AddressSanitizer's shadow memory makes "
                        "each of the 250 node processes several times larger";
    constexpr int callers = 250;
    constexpr int limit = 4;
    const std::string password = "parallel-password";
    // One hash, copied to every user: each login is still one whole Argon2id check, and
    // the setup costs one hash instead of 250.
    system.add_user("Caller 0", password);
    {
        std::unique_ptr<pexhost::UserStore> store;
        ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), store));
        for (int i = 1; i < callers; ++i) {
            pexhost::UserFields user;
            user.name = "Caller " + std::to_string(i);
            user.language = "English";
            user.level = 50;
            user.expiry_level = 5;
            ASSERT_TRUE(store->add(user));
        }
    }
    const test_support::ProgramRun copied = test_support::run_program(
        "/usr/bin/sqlite3", {system.file("users.db"),
                             "UPDATE users SET password_hash = (SELECT password_hash FROM users WHERE number = 1)"});
    ASSERT_EQ(copied.status, 0) << copied.err;
    // The whole run fits in the login's time, even on two cores under load.
    system.set_ini_value("pexhost.ini", "LoginTimeout", "180");
    set_logins("PasswordChecks = " + std::to_string(limit) + "\n");

    // A node's resident size at the menu, once logged in and with no check running: the
    // most a node takes without a check.
    long long node_kib = 0;
    {
        Server server(system, {"--nodes", "1"});
        ASSERT_TRUE(server.started()) << server.output();
        Caller first(server.port(), true, "127.0.0.2");
        ASSERT_TRUE(first.log_in("Caller 0", password)) << first.screen();
        node_kib = node_memory(server.pid()).resident_kib;
        ASSERT_EQ(server.stop(), 0);
    }
    ASSERT_GT(node_kib, 0);
    const long long check_kib = pexhost::password_check_bytes / 1024;
    // One node's size stands for all 250, which differ from it by a few percent (the
    // sum at the menu after the run, against 250 times this one): a tenth is allowed.
    const long long bound_kib = limit * check_kib + callers * node_kib * 11 / 10;
    // The bound itself is far from what unbounded checks would take.
    ASSERT_LT(bound_kib, callers * check_kib / 4);

    Server server(system, {"--nodes", std::to_string(callers)});
    ASSERT_TRUE(server.started()) << server.output();
    const auto deadline = Clock::now() + 170s;
    auto left = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
    };
    std::vector<std::unique_ptr<Caller>> calls;
    for (int i = 0; i < callers; ++i) {
        calls.push_back(std::make_unique<Caller>(server.port(), true, "127.0.1." + std::to_string(1 + i)));
        ASSERT_TRUE(calls.back()->expect("Your name: ", left())) << i << ": " << calls.back()->screen();
        calls.back()->send("Caller " + std::to_string(i) + "\r\n");
    }
    for (auto &call : calls)
        ASSERT_TRUE(call->expect("Password: ", left())) << call->screen();
    const long long waiting_kib = node_memory(server.pid()).resident_kib;

    std::atomic<bool> sampling{true};
    NodeMemory most;
    std::thread sampler([&] {
        while (sampling) {
            const NodeMemory now = node_memory(server.pid(), node_kib);
            most.checking = std::max(most.checking, nodes_in_a_password_check(server.pid(), node_kib));
            most.resident_kib = std::max(most.resident_kib, now.resident_kib);
            std::this_thread::sleep_for(1ms);
        }
    });
    const auto sent = Clock::now();
    for (auto &call : calls)
        call->send(password + "\r\n");
    int logged_in = 0;
    for (auto &call : calls) {
        const bool in = call->expect("Your choice: ", left());
        logged_in += in;
        if (!in)
            ADD_FAILURE() << call->screen();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
    sampling = false;
    sampler.join();
    const long long after_kib = node_memory(server.pid()).resident_kib;

    EXPECT_EQ(logged_in, callers);
    EXPECT_EQ(log_lines("logged on"), callers + 1);
    EXPECT_EQ(log_lines("no turn for a password check"), 0);
    EXPECT_EQ(log_lines("refused"), 0) << log();
    EXPECT_EQ(server.stop(), 0);
    std::printf("%d parallel logins, PasswordChecks = %d: %.1f s, at most %d checks seen at once; the nodes' "
                "resident memory summed: %lld MiB waiting at the prompt, at most %lld MiB during the logins "
                "(bound %lld MiB, one node at the menu %lld KiB), %lld MiB once all are at the menu\n",
                callers, limit, seconds, most.checking, waiting_kib / 1024, most.resident_kib / 1024, bound_kib / 1024,
                node_kib, after_kib / 1024);
    EXPECT_LE(most.checking, limit);
    EXPECT_GE(most.checking, 1); // the sampling saw the checks
    EXPECT_LE(most.resident_kib, bound_kib);
}

// Registers a new caller with the whole dialogue; true once the first menu shows.
bool register_caller(Caller &caller, const std::string &name) {
    if (!caller.expect("Your name: "))
        return false;
    caller.send(name + "\r\n");
    if (!caller.expect("Register as a new user? [Y/n] "))
        return false;
    caller.send("y");
    for (const char *question : {"Alias (Enter for none): ", "City: ", "Phone (Enter for none): "}) {
        if (!caller.expect(question))
            return false;
        caller.send("\r\n");
    }
    if (!caller.expect("2) Dutch"))
        return false;
    caller.send("1");
    if (!caller.expect("Choose a password"))
        return false;
    caller.send("tulips2024\r\n");
    if (!caller.expect("again: "))
        return false;
    caller.send("tulips2024\r\n");
    return caller.expect("Your choice: ", 20s);
}

TEST_F(node_guard, look_alike_names_are_the_names_they_look_like) {
    system.add_user("Sam Sysop", "lighthouse");
    std::ofstream(system.file("TRASHCAN.CTL")) << "John Caller\n";
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    const struct {
        const char *name;
        std::string typed; // telnet bytes: IAC IAC is one 0xFF
        const char *answer;
    } cases[] = {
        {"two blanks", "Sam  Sysop", "Password: "},
        {"blanks around, other case", "  sam   SYSOP ", "Password: "},
        {"0xFF for the blank", "Sam\xFF\xFF\xFF\xFFSysop", "Password: "},
        {"refused name with two blanks", "John  Caller", "may not log in here"},
        {"refused name with 0xFF",
         "John\xFF\xFF"
         "Caller",
         "may not log in here"},
        {"new name with 0xFF",
         "Nina\xFF\xFF"
         "Newcomer",
         "cannot be used for a new user"},
    };
    int source = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An address of its own for each: the node of the call before may not have ended
        // yet, and two calls at once from one address are all NodesPerAddress allows.
        Caller caller(server.port(), true, "127.0.0." + std::to_string(source++));
        ASSERT_TRUE(caller.expect("Your name: "));
        caller.send(c.typed + "\r\n");
        EXPECT_TRUE(caller.expect(c.answer)) << caller.screen();
        EXPECT_EQ(caller.screen().find("Register as a new user"), std::string::npos);
    }
    // The one that logs in is Sam himself.
    Caller sam(server.port(), true, "127.0.0.2");
    EXPECT_TRUE(sam.log_in("sam  sysop", "lighthouse"));
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Sysop logged on") == 1; }));
}

// A failed login of a caller whose name has a CP437 letter is a UTF-8 line, which the shipped
// filter reads under a UTF-8 locale and under the C locale alike.
TEST_F(node_guard, a_failed_login_with_a_cp437_name_is_a_utf8_line_fail2ban_reads) {
    system.add_user("Zo\x89 Nieuw", "lighthouse");
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port(), true, "127.0.0.3");
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send("Zo\x89 Nieuw\r\n");
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send("not-it\r\n");
    ASSERT_TRUE(caller.expect("Wrong password.", 20s));
    ASSERT_TRUE(wait_until([&] { return log_lines("login failed from 127.0.0.3: wrong password for Zoë Nieuw") == 1; }))
        << log();
    for (const char *locale : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(locale);
        const test_support::ProgramRun run = test_support::run_program(
            "/usr/bin/env", {std::string("LC_ALL=") + locale, "fail2ban-regex", "-o", "ip", system.file("PEXHOST.LOG"),
                             std::string(QUENLOW_SOURCE_DIR) + "/contrib/fail2ban/filter.d/pexhost.conf"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "127.0.0.3\n") << run.err;
    }
}

TEST_F(node_guard, registrations_are_limited_per_address_and_hour) {
    set_logins("RegistrationsPerHour = 1\n");
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    {
        Caller first(server.port(), true, "127.0.0.4");
        EXPECT_TRUE(register_caller(first, "Nina One"));
    }
    {
        Caller second(server.port(), true, "127.0.0.4");
        ASSERT_TRUE(second.expect("Your name: "));
        second.send("Nina Two\r\n");
        ASSERT_TRUE(second.expect("Register as a new user? [Y/n] "));
        second.send("y");
        EXPECT_TRUE(second.expect("No more new users from your address"));
        EXPECT_TRUE(second.wait_closed());
    }
    Caller elsewhere(server.port(), true, "127.0.0.5");
    EXPECT_TRUE(register_caller(elsewhere, "Nina Two"));
    EXPECT_TRUE(wait_until([&] { return log_lines("registered as a new user from 127.0.0.") == 2; })) << log();
    EXPECT_EQ(log_lines("registration of Nina Two from 127.0.0.4 refused"), 1) << log();
}

// The throttle's delay never outlasts the login's own time: a delay longer than what is left
// of LoginTimeout refuses at once, with the reason, instead of holding the node to the end.
TEST_F(node_guard, a_delay_longer_than_the_login_time_left_refuses_at_once) {
    system.set_ini_value("pexhost.ini", "LoginTimeout", "5");
    set_logins("FailureDelay = 20000\nLongestDelay = 20000\n");
    system.add_user("John Caller", "correct-horse");
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();

    Caller caller(server.port(), true, "127.0.0.4");
    ASSERT_TRUE(caller.expect("Your name: ", 5s)) << caller.screen();
    caller.send("John Caller\r\n");
    ASSERT_TRUE(caller.expect("Password: ", 5s)) << caller.screen();
    caller.send("wrong-guess\r\n");
    ASSERT_TRUE(caller.expect("Password: ", 5s)) << caller.screen();
    const auto sent = Clock::now();
    caller.send("second-guess\r\n");
    // Its check would wait 20 s, far past the 5 s of the login: refused now.
    EXPECT_TRUE(caller.expect("Too many failed logins. Please call again later.", 4s)) << caller.screen();
    EXPECT_LT(Clock::now() - sent, 4s);
    EXPECT_EQ(caller.screen().find("One moment, please."), std::string::npos) << caller.screen();
    EXPECT_TRUE(wait_until([&] { return log_lines("outlasts the login time") == 1; })) << log();
}

} // namespace
} // namespace node_test
