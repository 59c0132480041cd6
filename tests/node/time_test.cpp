// The caller's time and expiry date over the real pexhost serve and a telnet caller: a
// caller of a profile of 1 minute a day, who has used all but a few seconds of it earlier
// today (written into the user base before the call, so that the test waits seconds, not a
// minute), is warned and logged off by the host, unpunished; an expiry date that has passed
// lowers the level to the expiry level at the next logon, once.
#include "tests/support/NodeFixture.h"

#include "pexhost/common/CalendarDate.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace node_test {
namespace {

using Clock = std::chrono::system_clock;

std::string local_day(Clock::time_point moment) { return pexhost::calendar_date_text(pexhost::local_date(moment)); }

class time_on_line : public NodeFixture {
protected:
    void SetUp() override { add_caller(); }
    // The caller's record of calls, as the base holds it now.
    pexhost::CallRecord calls() const {
        std::unique_ptr<pexhost::UserStore> store;
        pexhost::CallRecord record;
        EXPECT_TRUE(pexhost::UserStore::open(system.file("users.db"), store).ok());
        EXPECT_TRUE(pexhost::CallRecords(*store).read(1, record).ok());
        return record;
    }
    void append_to_ini(const std::string &text) { std::ofstream(system.file("pexhost.ini"), std::ios::app) << text; }
    int sysop(const std::vector<std::string> &arguments) {
        int status = -1;
        std::vector<std::string> words{"user", "--sysdir", system.path()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        run_pexhost(words, "", status);
        return status;
    }
};

TEST_F(time_on_line, a_caller_at_a_one_minute_allowance_is_warned_and_logged_off_unpunished) {
    append_to_ini("\n[Level]\nLevel = 1\nName = Visitor\nMinutesPerDay = 1\n");
    {
        std::unique_ptr<pexhost::UserStore> store;
        ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), store).ok());
        // All but 6 seconds of today's minute; a call that began before midnight would count
        // a new day, which this test then would not see.
        if (local_day(Clock::now()) != local_day(Clock::now() + std::chrono::seconds(40)))
            GTEST_SKIP() << "midnight is too near for a call of today";
        ASSERT_TRUE(pexhost::CallRecords(*store).record_time(1, local_day(Clock::now()), 54).ok());
    }
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password)) << caller.screen();
    EXPECT_NE(caller.screen().find("\a\r\nYou have 1 minute left."), std::string::npos) << caller.screen();
    ASSERT_TRUE(caller.expect("Your time is up. Thank you for calling; goodbye.")) << caller.screen();
    EXPECT_TRUE(caller.wait_closed());
    ASSERT_TRUE(wait_until([&] { return log_lines("Sam Caller logged off") == 1; })) << log();
    EXPECT_EQ(log_lines("Sam Caller: time up in MAIN; logged off"), 1) << log();
    // Not a loss of carrier: the module did not punish.
    EXPECT_EQ(log_lines("Dropped Carrier"), 0) << log();
    EXPECT_EQ(log_lines("carrier lost"), 0) << log();
    EXPECT_EQ(stored_level(system, caller_name), 50);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")).find(caller_name), std::string::npos);
    const pexhost::CallRecord after = calls();
    EXPECT_EQ(after.seconds_on_day, 60);
    EXPECT_EQ(after.calls, 1);

    // The day's minute is used: the next call is told so and ends at once.
    Caller again(server.port());
    ASSERT_TRUE(again.expect("Your name: "));
    again.send(caller_name + "\r\n");
    ASSERT_TRUE(again.expect("Password: "));
    again.send(caller_password + "\r\n");
    ASSERT_TRUE(again.expect("Your time for today is used up. Please call again tomorrow.")) << again.screen();
    EXPECT_TRUE(again.wait_closed());
    EXPECT_EQ(again.screen().find("Your choice: "), std::string::npos) << again.screen();
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller: no time left today; logged off") == 1; })) << log();
}

TEST_F(time_on_line, an_expiry_date_passed_lowers_the_level_to_the_expiry_level_once) {
    // A day before today, whatever the clocks did: the date is the level's last day.
    const std::string earlier = local_day(Clock::now() - std::chrono::hours(26));
    ASSERT_EQ(sysop({"set", caller_name, "expires=" + earlier}), 0);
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
    EXPECT_EQ(calls().expires, "");
    EXPECT_EQ(calls().calls, 2);
}

} // namespace
} // namespace node_test
