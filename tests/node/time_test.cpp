// The caller's time and expiry date over the real pexhost serve, called over telnet and SSH:
// a caller of a profile of 1 minute a day, who has used all but a few seconds of it earlier
// today (written into the user base before the call, so that the test waits seconds, not a
// minute), is warned and logged off by the host, unpunished, and the next call is refused
// time; an expiry date that has passed lowers the level to the expiry level at the next
// logon, once.
#include "tests/support/NodeFixture.h"
#include "tests/support/SshClient.h"

#include "pexhost/common/CalendarDate.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace node_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

std::string local_day(Clock::time_point moment) { return pexhost::calendar_date_text(pexhost::local_date(moment)); }

// The caller's record of calls, as the base holds it now.
pexhost::CallRecord calls_of(const SystemCopy &system) {
    std::unique_ptr<pexhost::UserStore> store;
    pexhost::CallRecord record;
    EXPECT_TRUE(pexhost::UserStore::open(system.file("users.db"), store).ok());
    EXPECT_TRUE(pexhost::CallRecords(*store).read(1, record).ok());
    return record;
}

// A system whose callers of level 50 have 1 minute a day, the known caller (level 50) with 6
// seconds of it left.
void leave_six_seconds(SystemCopy &system) {
    system.add_user(caller_name, caller_password);
    std::ofstream(system.file("pexhost.ini"), std::ios::app)
        << "\n[Level]\nLevel = 50\nName = Visitor\nMinutesPerDay = 1\n";
    // A call that began before midnight would count a new day: this one begins after it.
    ASSERT_TRUE(wait_until([] { return local_day(Clock::now()) == local_day(Clock::now() + 40s); }, 60s));
    std::unique_ptr<pexhost::UserStore> store;
    ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), store).ok());
    ASSERT_TRUE(pexhost::CallRecords(*store).add_time(1, local_day(Clock::now()), 54, 54).ok());
}

TEST(time_on_line, a_caller_at_a_one_minute_allowance_is_warned_and_logged_off_unpunished) {
    for (const bool ssh : {false, true}) {
        SCOPED_TRACE(ssh ? "over SSH" : "over telnet");
        SystemCopy system;
        leave_six_seconds(system);
        if (HasFatalFailure())
            return;
        Server server(system, ssh ? std::vector<std::string>{"--ssh-listen", "127.0.0.1:0"} : std::vector<std::string>{});
        ASSERT_TRUE(server.started()) << server.output();
        std::string screen;
        if (ssh) {
            SshClient caller(server.ssh_port());
            ASSERT_TRUE(caller.password(caller_name, caller_password));
            ASSERT_TRUE(caller.open_shell());
            ASSERT_TRUE(caller.expect("Your choice: ")) << caller.screen();
            ASSERT_TRUE(caller.expect("Your time is up. Thank you for calling; goodbye.")) << caller.screen();
            EXPECT_TRUE(caller.wait_closed());
            screen = caller.screen();
        } else {
            Caller caller(server.port());
            ASSERT_TRUE(caller.log_in(caller_name, caller_password)) << caller.screen();
            ASSERT_TRUE(caller.expect("Your time is up. Thank you for calling; goodbye.")) << caller.screen();
            EXPECT_TRUE(caller.wait_closed());
            screen = caller.screen();
        }
        // Warned with a bell at the logon, and at the prompt.
        EXPECT_NE(screen.find("\a\r\nYou have 1 minute left."), std::string::npos) << screen;
        EXPECT_NE(screen.find("[1 minute left] Your choice: "), std::string::npos) << screen;
        const std::string log_path = system.file("PEXHOST.LOG");
        ASSERT_TRUE(wait_until([&] { return count_lines_containing(log_path, "Sam Caller logged off") == 1; }))
            << read_text(log_path);
        EXPECT_EQ(count_lines_containing(log_path, "Sam Caller: time up in MAIN; logged off"), 1) << read_text(log_path);
        // Not a loss of carrier: the module did not punish.
        EXPECT_EQ(count_lines_containing(log_path, "Dropped Carrier"), 0) << read_text(log_path);
        EXPECT_EQ(count_lines_containing(log_path, "carrier lost"), 0) << read_text(log_path);
        EXPECT_EQ(stored_level(system, caller_name), 50);
        EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")).find(caller_name), std::string::npos);
        const pexhost::CallRecord after = calls_of(system);
        EXPECT_EQ(after.seconds_on_day, 60);
        EXPECT_EQ(after.calls, 1);
        if (ssh)
            continue;

        // The day's minute is used: the next call is told so and ends at once.
        Caller again(server.port());
        ASSERT_TRUE(again.expect("Your name: "));
        again.send(caller_name + "\r\n");
        ASSERT_TRUE(again.expect("Password: "));
        again.send(caller_password + "\r\n");
        ASSERT_TRUE(again.expect("Your time for today is used up. Please call again tomorrow.")) << again.screen();
        EXPECT_TRUE(again.wait_closed());
        EXPECT_EQ(again.screen().find("Your choice: "), std::string::npos) << again.screen();
        EXPECT_TRUE(wait_until([&] {
            return count_lines_containing(log_path, "Sam Caller: no time left today; logged off") == 1;
        })) << read_text(log_path);
    }
}

class expiry_date : public NodeFixture {};

TEST_F(expiry_date, once_passed_it_lowers_the_level_to_the_expiry_level_once) {
    add_caller();
    // A day before today, whatever the clocks did: the date is the level's last day.
    const std::string earlier = local_day(Clock::now() - 26h);
    int status = -1;
    run_pexhost({"user", "--sysdir", system.path(), "set", caller_name, "expires=" + earlier}, "", status);
    ASSERT_EQ(status, 0);
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    const std::string told = "Your access ran out on " + earlier + ": your level is now 5.";
    for (const int call : {1, 2}) {
        SCOPED_TRACE("call " + std::to_string(call));
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(caller_name, caller_password)) << caller.screen();
        EXPECT_EQ(caller.screen().find(told) != std::string::npos, call == 1) << caller.screen();
        EXPECT_EQ(stored_level(system, caller_name), 5);
        caller.send("g");
        ASSERT_TRUE(caller.expect("Leave Harbour Light?"));
        caller.send("y");
        EXPECT_TRUE(caller.wait_closed());
        EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged off") == call; })) << log();
    }
    EXPECT_EQ(log_lines("Sam Caller: the expiry date " + earlier + " passed; level 50 -> 5"), 1) << log();
    EXPECT_EQ(calls_of(system).expires, "");
    EXPECT_EQ(calls_of(system).calls, 2);
}

} // namespace
} // namespace node_test
