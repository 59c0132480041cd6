// The login rules from buffers: the dialogue typed into a scripted terminal, against a user
// base in a scratch directory, a record of failures in memory and a clock the test moves.
// A wait of the throttle is a recorded pause that moves the clock, so every rule (the
// tries, the delays, the ban, the registration limit, refused names, users without a
// password) is checked in milliseconds, without a socket or a node.
#include "pexhost/guard/LoginRecord.h"
#include "pexhost/guard/PasswordCheckLimit.h"
#include "pexhost/node/Login.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/users/SshKeys.h"
#include "pexhost/users/UserStore.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScriptedTerminal.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pexhost::LoginOutcome;
using test_support::ScriptedTerminal;

const std::string caller_name = "Sam Caller";
const std::string caller_password = "harbour42";
const std::string caller_address = "192.0.2.7";

// What the caller types for one line: the text and Enter.
std::string line(const std::string &text) { return text + "\r"; }

// The typing of a new user who answers every question of the registration.
std::string registration_answers(const std::string &password) {
    return "y" + line("") + line("Harbour Town") + line("") + line(password) + line(password);
}

class login_dialogue : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pexhost::UserStore::open(directory.file("users.db"), users));
        ASSERT_TRUE(pexhost::LoginRecord::open_in_memory(record));
        add_user(caller_name, caller_password);
    }

    void add_user(const std::string &name, const std::string &password) {
        pexhost::UserFields user;
        user.name = name;
        user.language = "English";
        ASSERT_TRUE(users->add(user));
        if (!password.empty()) {
            ASSERT_TRUE(users->set_password(name, password));
        }
    }

    // The context of one call from address: the log and the pauses are recorded here, and
    // a pause moves the clock by its length (or ends the wait when the caller hangs up).
    pexhost::LoginContext context(const std::string &address = caller_address) {
        pexhost::LoginContext made{*users, config, pexhost::RefusedNames(directory.file("TRASHCAN.CTL")),
                                   [this](std::string_view text) { log.emplace_back(text); }};
        made.record = record.get();
        made.address = address;
        made.check_lock_path = check_lock_path;
        made.deadline = deadline;
        made.pause = [this](std::chrono::milliseconds time) {
            pauses.push_back(time);
            clock += time;
            if (in_pause)
                in_pause(time);
            return !hang_up_in_pause;
        };
        made.now = [this] { return clock; };
        return made;
    }

    // One call through the whole dialogue; the screen is kept in `screen`.
    LoginOutcome call(const std::string &typed, const std::string &address = caller_address) {
        ScriptedTerminal terminal(typed);
        const pexhost::LoginResult result = pexhost::run_login(terminal, context(address));
        screen = terminal.screen();
        untaken = terminal.untaken();
        return result.outcome;
    }

    int lines_logged(const std::string &text) const {
        return static_cast<int>(std::count_if(
            log.begin(), log.end(), [&](const std::string &entry) { return entry.find(text) != std::string::npos; }));
    }
    std::string log_text() const {
        std::string text;
        for (const std::string &entry : log)
            text += entry + "\n";
        return text;
    }

    test_support::TemporaryDirectory directory{"pexhost-login"};
    std::unique_ptr<pexhost::UserStore> users;
    std::unique_ptr<pexhost::LoginRecord> record;
    pexhost::HostConfig config;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    pexhost::Moment clock{1'700'000'000'000};
    bool hang_up_in_pause = false;
    std::function<void(std::chrono::milliseconds)> in_pause; // what else happens during a pause
    std::string check_lock_path;                             // empty: no limit on password checks at once
    std::vector<std::string> log;
    std::vector<std::chrono::milliseconds> pauses;
    std::string screen, untaken;
};

// The failure delay is off here, so that only the count of tries is looked at.
TEST_F(login_dialogue, a_known_user_has_three_tries_at_the_password) {
    config.logins.failure_delay_milliseconds = 0;
    struct Case {
        const char *name;
        std::vector<std::string> passwords;
        LoginOutcome outcome;
        int failures_logged;
    };
    const Case cases[] = {
        {"right at once", {caller_password}, LoginOutcome::Accepted, 0},
        {"right at the second", {"wrong-one", caller_password}, LoginOutcome::Accepted, 1},
        {"right at the third", {"wrong-one", "wrong-two", caller_password}, LoginOutcome::Accepted, 2},
        {"three wrong", {"wrong-one", "wrong-two", "wrong-three"}, LoginOutcome::Failed, 3},
        // The fourth password is never read, right as it is.
        {"right after three wrong", {"wrong-one", "wrong-two", "wrong-three", caller_password}, LoginOutcome::Failed, 3},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        log.clear();
        ASSERT_TRUE(pexhost::LoginRecord::open_in_memory(record)); // no failures carried over
        std::string typed = line(caller_name);
        for (const std::string &password : test.passwords)
            typed += line(password);
        EXPECT_EQ(call(typed), test.outcome) << screen;
        EXPECT_EQ(lines_logged("login failed from 192.0.2.7: wrong password for Sam Caller"), test.failures_logged)
            << log_text();
        const bool failed = test.outcome == LoginOutcome::Failed;
        EXPECT_EQ(screen.ends_with("Too many wrong passwords. Goodbye.\n"), failed) << screen;
        EXPECT_EQ(lines_logged("Sam Caller: three wrong passwords; the call is ended (from 192.0.2.7)"), failed ? 1 : 0)
            << log_text();
        EXPECT_EQ(lines_logged("Sam Caller logged on from 192.0.2.7"), failed ? 0 : 1) << log_text();
        EXPECT_EQ(untaken, failed && test.passwords.size() > 3 ? line(caller_password) : "");
        // A password is never shown, nor logged.
        for (const std::string &password : test.passwords) {
            EXPECT_EQ(screen.find(password), std::string::npos) << screen;
            EXPECT_EQ(log_text().find(password), std::string::npos) << log_text();
        }
    }
}

TEST_F(login_dialogue, each_failure_doubles_the_wait_before_the_next_check) {
    config.logins.failure_delay_milliseconds = 1000;
    config.logins.longest_delay_milliseconds = 30000;
    EXPECT_EQ(call(line(caller_name) + line("wrong-one") + line("wrong-two") + line(caller_password)),
              LoginOutcome::Accepted);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
    EXPECT_NE(screen.find("One moment, please.\n"), std::string::npos) << screen;

    // The failures stay counted into the next call from the address: its first check waits
    // out the second failure's delay (over by now), and after a third the longest delay caps it.
    pauses.clear();
    config.logins.longest_delay_milliseconds = 3000;
    EXPECT_EQ(call(line(caller_name) + line("wrong-three") + line(caller_password)), LoginOutcome::Accepted);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{3000ms}));
}

TEST_F(login_dialogue, failures_on_a_name_from_other_addresses_slow_the_name_but_not_where_it_logged_in) {
    config.logins.failure_delay_milliseconds = 1000;
    // The owner logs in from home once: that address is known for the name from then on.
    EXPECT_EQ(call(line(caller_name) + line(caller_password), "192.0.2.1"), LoginOutcome::Accepted);
    EXPECT_EQ(call(line(caller_name) + line("guess-one"), "198.51.100.1"), LoginOutcome::Disconnected);
    EXPECT_EQ(call(line(caller_name) + line("guess-two"), "198.51.100.2"), LoginOutcome::Disconnected);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1000ms})) << "the second address waits for the first";
    pauses.clear();
    EXPECT_EQ(call(line(caller_name) + line(caller_password), "192.0.2.1"), LoginOutcome::Accepted);
    EXPECT_TRUE(pauses.empty()) << "home is spared the name's delay";
    EXPECT_EQ(call(line(caller_name) + line(caller_password), "203.0.113.9"), LoginOutcome::Accepted);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{2000ms})) << "a new address waits for two";
}

TEST_F(login_dialogue, a_caller_who_hangs_up_during_the_wait_is_gone_without_a_check) {
    hang_up_in_pause = true;
    EXPECT_EQ(call(line(caller_name) + line("wrong-one") + line(caller_password)), LoginOutcome::Disconnected);
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_EQ(lines_logged("logged on"), 0) << log_text();
}

// Every turn at the password check taken (by the test's own slot): a caller who hangs up
// while waiting for one is gone, not refused for a busy system, and no check ran.
TEST_F(login_dialogue, a_caller_who_hangs_up_waiting_for_a_check_turn_is_gone) {
    check_lock_path = directory.file("logins.lock");
    config.logins.password_checks = 1;
    pexhost::PasswordCheckSlot taken;
    ASSERT_TRUE(taken.take(check_lock_path, 1, std::chrono::steady_clock::now(), {}));
    ASSERT_TRUE(taken.held());
    hang_up_in_pause = true;
    EXPECT_EQ(call(line(caller_name) + line(caller_password)), LoginOutcome::Disconnected);
    EXPECT_EQ(screen.find("too busy"), std::string::npos) << screen;
    EXPECT_EQ(lines_logged("no turn for a password check"), 0) << log_text();
    EXPECT_EQ(lines_logged("logged on"), 0) << log_text();
    EXPECT_FALSE(pauses.empty()) << "the login waited for a turn";
}

// The one turn at the password check held by others all along, but their checks go on
// ending (the test hands its slot on to a new check of its own at the first pause): the
// caller, whose password is typed, is not turned away at the login's deadline for a busy
// system, and logs on with the turn freed a moment after it.
TEST_F(login_dialogue, a_caller_waiting_for_a_check_turn_while_checks_end_outlasts_the_login_time) {
    check_lock_path = directory.file("logins.lock");
    config.logins.password_checks = 1;
    auto taken = std::make_unique<pexhost::PasswordCheckSlot>();
    ASSERT_TRUE(taken->take(check_lock_path, 1, std::chrono::steady_clock::now(), {}));
    deadline = std::chrono::steady_clock::now() + 200ms;
    bool handed_on = false;
    in_pause = [&](std::chrono::milliseconds time) {
        if (!handed_on) {
            taken = std::make_unique<pexhost::PasswordCheckSlot>();
            EXPECT_TRUE(taken->take(check_lock_path, 1, std::chrono::steady_clock::now(), {}));
            EXPECT_TRUE(taken->held());
            handed_on = true;
        } else if (std::chrono::steady_clock::now() > deadline + 300ms) {
            taken.reset();
        }
        std::this_thread::sleep_for(time);
    };
    EXPECT_EQ(call(line(caller_name) + line(caller_password)), LoginOutcome::Accepted) << screen << log_text();
    EXPECT_EQ(taken, nullptr) << "the turn came after the login's deadline";
    EXPECT_EQ(lines_logged("no turn for a password check"), 0) << log_text();
}

TEST_F(login_dialogue, a_wait_longer_than_the_login_time_left_refuses_at_once) {
    config.logins.failure_delay_milliseconds = 60000;
    config.logins.longest_delay_milliseconds = 60000;
    deadline = std::chrono::steady_clock::now() + 30s;
    EXPECT_EQ(call(line(caller_name) + line("wrong-one") + line(caller_password)), LoginOutcome::Failed);
    EXPECT_TRUE(pauses.empty());
    EXPECT_TRUE(screen.ends_with("Too many failed logins. Please call again later.\n")) << screen;
    EXPECT_EQ(lines_logged("refused: the delay after failed logins outlasts the login time"), 1) << log_text();
}

TEST_F(login_dialogue, an_address_that_fails_too_often_is_banned_for_the_ban_time) {
    config.logins.failure_delay_milliseconds = 0;
    config.logins.ban_after = 4;
    config.logins.ban_seconds = 600;
    EXPECT_EQ(call(line(caller_name) + line("wrong-one") + line("wrong-two") + line("wrong-three")),
              LoginOutcome::Failed);
    EXPECT_EQ(lines_logged("banned"), 0) << log_text();
    EXPECT_EQ(call(line(caller_name) + line("wrong-four") + line(caller_password)), LoginOutcome::Failed);
    EXPECT_TRUE(screen.ends_with("Wrong password.\nToo many failed logins from your address; goodbye.\n")) << screen;
    EXPECT_EQ(lines_logged("address 192.0.2.7 banned for 600 s after 4 failed logins"), 1) << log_text();
    EXPECT_EQ(untaken, line(caller_password));

    // While the ban holds nothing is asked, right password or not; another address is free.
    clock += 599s;
    EXPECT_EQ(call(line(caller_name) + line(caller_password)), LoginOutcome::Refused);
    EXPECT_EQ(screen, "Too many failed logins from your address. Please call again later.\n");
    EXPECT_EQ(lines_logged("call from 192.0.2.7 refused: the address is banned"), 1) << log_text();
    EXPECT_EQ(call(line(caller_name) + line(caller_password), "192.0.2.8"), LoginOutcome::Accepted);
    clock += 1s;
    EXPECT_EQ(call(line(caller_name) + line(caller_password)), LoginOutcome::Accepted) << screen;
}

// One site holds a whole IPv6 /64 and may call from any address of it: the ban and the
// registration limit count the network, not the address, unless IPv6Prefix says 128.
TEST_F(login_dialogue, the_addresses_of_one_ipv6_network_count_as_one_caller) {
    config.logins.failure_delay_milliseconds = 0;
    config.logins.ban_after = 3;
    config.logins.ban_seconds = 600;
    config.logins.registrations_per_hour = 1;
    const auto guess_from = [&](const std::string &address) {
        return call(line(caller_name) + line("wrong-guess"), address);
    };
    // Three guesses from three addresses of 2001:db8:1:2::/64 ban the network.
    guess_from("2001:db8:1:2::10");
    guess_from("2001:db8:1:2:ffff::7");
    guess_from("2001:db8:1:2:0:0:0:99");
    EXPECT_EQ(lines_logged("address 2001:db8:1:2::/64 banned for 600 s after 3 failed logins"), 1) << log_text();
    EXPECT_EQ(call(line(caller_name) + line(caller_password), "2001:db8:1:2:abcd::1"), LoginOutcome::Refused);
    EXPECT_EQ(call(line(caller_name) + line(caller_password), "2001:db8:1:3::10"), LoginOutcome::Accepted) << screen;
    // One registration an hour for the network, whichever of its addresses calls.
    EXPECT_EQ(call(line("Nina One") + registration_answers("first-secret"), "2001:db8:5:6::1"), LoginOutcome::Accepted);
    EXPECT_EQ(call(line("Nina Two") + registration_answers("second-secret"), "2001:db8:5:6::2"), LoginOutcome::Refused);
    // Counted address by address, the same calls are three callers.
    config.logins.ipv6_prefix = 128;
    EXPECT_EQ(call(line("Nina Two") + registration_answers("second-secret"), "2001:db8:5:6::2"), LoginOutcome::Accepted)
        << screen;
}

TEST_F(login_dialogue, registrations_are_limited_per_address_and_hour) {
    config.logins.registrations_per_hour = 2;
    EXPECT_EQ(call(line("Nina One") + registration_answers("first-secret")), LoginOutcome::Accepted) << screen;
    EXPECT_EQ(call(line("Nina Two") + registration_answers("second-secret")), LoginOutcome::Accepted) << screen;
    EXPECT_EQ(call(line("Nina Three") + registration_answers("third-secret")), LoginOutcome::Refused);
    EXPECT_TRUE(screen.ends_with("No more new users from your address for now; please call again later.\n")) << screen;
    EXPECT_EQ(lines_logged(
                  "registration of Nina Three from 192.0.2.7 refused: 2 new users from that address in the last hour"),
              1)
        << log_text();
    EXPECT_EQ(call(line("Nina Three") + registration_answers("third-secret"), "192.0.2.8"), LoginOutcome::Accepted);
    clock += 1h + 1ms;
    EXPECT_EQ(call(line("Nina Four") + registration_answers("fourth-secret")), LoginOutcome::Accepted) << screen;

    std::optional<pexhost::UserFields> stored;
    ASSERT_TRUE(users->find("Nina Two", stored));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->level, pexhost::HostConfig{}.new_user_level);
    bool matches = false;
    ASSERT_TRUE(users->check_password("Nina Two", "second-secret", matches));
    EXPECT_TRUE(matches);
}

// `new` at the name prompt, in any case and spacing, asks for the name to register under
// and registers it without the question an unknown name gets; a name that is taken is
// said to be, and nobody is ever registered as `new`.
TEST_F(login_dialogue, new_at_the_name_prompt_registers_a_new_user) {
    const std::string answers = line("") + line("Harbour Town") + line("") + line("nina-secret") + line("nina-secret");
    struct Case {
        const char *typed;
        const char *name;
    } cases[] = {
        {"new", "Nina One"},
        {"NEW", "Nina Two"},
        {"  New ", "Nina Three"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.typed);
        EXPECT_EQ(call(line(test.typed) + line(caller_name) + line(test.name) + answers), LoginOutcome::Accepted)
            << screen;
        EXPECT_NE(screen.find("Registering a new user.\nThe name you want to be known by: "), std::string::npos)
            << screen;
        EXPECT_NE(screen.find("That name is taken; please choose another.\n"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Register as a new user?"), std::string::npos) << screen;
        EXPECT_EQ(screen.find("Password: "), std::string::npos) << "no password asked for the taken name";
        EXPECT_TRUE(screen.ends_with("You are registered.\n")) << screen;
        std::optional<pexhost::UserFields> stored;
        ASSERT_TRUE(users->find(test.name, stored));
        EXPECT_TRUE(stored.has_value());
        ASSERT_TRUE(users->find("new", stored));
        EXPECT_FALSE(stored.has_value());
    }
}

TEST_F(login_dialogue, no_registration_at_all_when_the_limit_is_zero) {
    config.logins.registrations_per_hour = 0;
    EXPECT_EQ(call(line("Nina One") + registration_answers("first-secret")), LoginOutcome::Refused);
    EXPECT_TRUE(screen.ends_with("New users cannot register here.\n")) << screen;
    std::optional<pexhost::UserFields> stored;
    ASSERT_TRUE(users->find("Nina One", stored));
    EXPECT_FALSE(stored.has_value());
}

TEST_F(login_dialogue, refused_names_and_users_without_a_password_are_turned_away_before_a_password) {
    directory.write("TRASHCAN.CTL", "Bad Dropper\n");
    add_user("No Password", "");
    // A record whose name_key was set by hand to another name's key.
    add_user("Renamed Caller", caller_password);
    const auto stale = test_support::run_program(
        "/usr/bin/sqlite3", {directory.file("users.db"), "UPDATE users SET name_key = 'old caller' WHERE name_key = "
                                                         "'renamed caller'"});
    ASSERT_EQ(stale.status, 0) << stale.err;
    struct Case {
        const char *typed_name;
        const char *said;
        std::string logged;
    };
    const Case cases[] = {
        {"bad dropper", "Sorry, bad dropper may not log in here.\n",
         "bad dropper refused: the name is on the list of refused names (from 192.0.2.7)"},
        {"  Bad   Dropper ", "Sorry, Bad Dropper may not log in here.\n",
         "Bad Dropper refused: the name is on the list of refused names (from 192.0.2.7)"},
        {"No Password", "No password has been set for you; please ask the sysop.\n",
         "No Password refused: no password has been set (pexhost user passwd) (from 192.0.2.7)"},
        {"Old Caller", "Sorry, your record in the user base needs the sysop's attention.\n",
         "Old Caller refused: " + directory.file("users.db") +
             ": the record of user 3 (Renamed Caller) holds the name_key \"old caller\", which is not the key of its "
             "name; set it right with UPDATE users SET name_key = 'renamed caller' WHERE number = 3 (from 192.0.2.7)"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.typed_name);
        log.clear();
        EXPECT_EQ(call(line(test.typed_name) + line(caller_password)), LoginOutcome::Refused);
        EXPECT_TRUE(screen.ends_with(test.said)) << screen;
        EXPECT_EQ(screen.find("Password: "), std::string::npos) << screen;
        EXPECT_EQ(lines_logged(test.logged), 1) << log_text();
    }
}

TEST_F(login_dialogue, a_list_of_refused_names_that_cannot_be_read_lets_nobody_in) {
    directory.write("TRASHCAN.CTL/kept", ""); // a directory where the list should be
    EXPECT_EQ(call(line(caller_name) + line(caller_password)), LoginOutcome::Refused);
    EXPECT_TRUE(screen.ends_with("Sorry, no logins are possible now.\n")) << screen;
    EXPECT_EQ(lines_logged("Sam Caller refused: "), 1) << log_text();
}

TEST_F(login_dialogue, five_unusable_names_end_the_call) {
    const std::string unusable[] = {"Evil\x01Name", "", "   ", "Evil\x02Name", "\x04"};
    std::string typed;
    for (const std::string &name : unusable)
        typed += line(name);
    typed += line(caller_name) + line(caller_password); // never reached
    EXPECT_EQ(call(typed), LoginOutcome::Failed);
    EXPECT_EQ(untaken, line(caller_name) + line(caller_password));
    EXPECT_EQ(lines_logged("a caller from 192.0.2.7 gave no usable name in 5 tries; the call is ended"), 1) << log_text();
}

// The SSH login: the client brings name and password together, and counts its own tries.
TEST_F(login_dialogue, an_ssh_login_has_the_same_three_tries_and_refusals) {
    config.logins.failure_delay_milliseconds = 0;
    add_user("No Password", "");
    directory.write("TRASHCAN.CTL", "Bad Dropper\n");
    struct Case {
        const char *name;
        const char *password;
        int try_number;
        LoginOutcome outcome;
    };
    const Case cases[] = {
        {"Sam Caller", "wrong-one", 1, LoginOutcome::WrongPassword},
        {"Sam Caller", "wrong-two", 2, LoginOutcome::WrongPassword},
        {"Sam Caller", "wrong-three", 3, LoginOutcome::Failed},
        {"Sam Caller", "harbour42", 3, LoginOutcome::Accepted},
        {"sam  caller", "harbour42", 1, LoginOutcome::Accepted},
        {"Nobody Known", "harbour42", 1, LoginOutcome::Refused},
        {"Bad Dropper", "harbour42", 1, LoginOutcome::Refused},
        {"No Password", "harbour42", 1, LoginOutcome::Refused},
        {"Evil\x1bName", "harbour42", 1, LoginOutcome::Refused},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(std::string(test.name) + ", try " + std::to_string(test.try_number));
        ScriptedTerminal terminal("");
        const pexhost::LoginResult result = pexhost::check_login(terminal, context(), test.name, test.password,
                                                                 test.try_number);
        EXPECT_EQ(result.outcome, test.outcome) << terminal.screen();
        EXPECT_EQ(result.user.name, test.outcome == LoginOutcome::Accepted ? caller_name : "");
        EXPECT_EQ(terminal.screen().ends_with("Too many wrong passwords. Goodbye.\n"), test.outcome == LoginOutcome::Failed)
            << terminal.screen();
    }
}

TEST_F(login_dialogue, an_ssh_key_logs_in_only_when_held_and_signed) {
    const pexhost::SshPublicKey held{"ssh-ed25519",
                                     "AAAAC3NzaC1lZDI1NTE5AAAAIBERERERERERERERERERERERERERERERERERERERERER", ""};
    const pexhost::SshPublicKey other{"ssh-ed25519",
                                      "AAAAC3NzaC1lZDI1NTE5AAAAICIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIi", ""};
    ASSERT_TRUE(pexhost::SshKeys(*users).add(caller_name, held));
    struct Case {
        const char *name;
        const pexhost::SshPublicKey &key;
        bool signed_try;
        LoginOutcome outcome;
        bool logged_on;
    };
    const Case cases[] = {
        {"held, offered", held, false, LoginOutcome::Accepted, false},
        {"held, signed", held, true, LoginOutcome::Accepted, true},
        {"not held", other, true, LoginOutcome::WrongPassword, false},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        log.clear();
        ScriptedTerminal terminal("");
        const pexhost::LoginResult result = pexhost::check_key_login(terminal, context(), caller_name, test.key.type,
                                                                     test.key.base64, test.signed_try);
        EXPECT_EQ(result.outcome, test.outcome);
        EXPECT_EQ(result.user.name, test.logged_on ? caller_name : "");
        EXPECT_EQ(lines_logged("Sam Caller logged on with the SSH key"), test.logged_on ? 1 : 0) << log_text();
    }
}

} // namespace
