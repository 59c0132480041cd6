// The caller's time through a whole call over buffers: a scripted line whose every event
// sets the clock the call reads, a real session without modules and a real user base. What
// is checked is what the caller reads (the time left, the warnings, the goodbye), how the
// session ends, what the log says and what the base keeps at each step.
#include "pexhost/call/CallDriver.h"
#include "pexhost/users/CallRecords.h"
#include "pexhost/users/UserStore.h"
#include "tests/call/LocalZone.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace pexhost {
namespace {

using namespace std::chrono_literals;
using Kind = CallEvent::Kind;
using Clock = std::chrono::system_clock;

constexpr const char *menu_text = R"([Menu]
Name = MAIN
Line = The main menu
Key = F FILES
Key = G logoff
[Menu]
Name = FILES
Line = The file areas
Key = M MAIN
)";

// An event of the call and the moment, from the logon, at which the caller's line gives it;
// the sysop may set the caller's level in the user base just before (-1: no change).
struct Step {
    std::chrono::seconds at;
    CallEvent event;
    int level = -1;
};
Step after(std::chrono::seconds moment, CallEvent event = CallEvent(), int level = -1) {
    return {moment, std::move(event), level};
}

// The caller's line, terminal and events in one: the screen kept as text, the events from a
// list, each setting the clock; a logoff once the list is used up. At each wait it notes what
// the base holds of the caller's time and how far off the call asked to be woken.
class TimedCall : public CallerLine, public CallerTerminal, public CallEvents {
public:
    TimedCall(std::vector<Step> steps, Clock::time_point start, UserStore &users, uint32_t number)
        : steps_(steps.begin(), steps.end()), start_(start), now_(start), users_(users), number_(number) {}
    void send(std::string_view bytes) override { screen += bytes; }
    std::optional<char> next_byte() override { return std::nullopt; }
    void hang_up() override {}
    void print(std::string_view cp437) override { screen += cp437; }
    void color(uint8_t) override {}
    CallEvent next() override {
        CallRecord record;
        EXPECT_TRUE(CallRecords(users_).read(number_, record).ok());
        stored.push_back(record.seconds_on_day);
        if (steps_.empty())
            return CallEvent(Kind::Logoff);
        Step step = steps_.front();
        steps_.pop_front();
        now_ = start_ + step.at;
        if (step.level >= 0) {
            EXPECT_TRUE(users_.set_field("John Caller", "level", std::to_string(step.level)).ok());
        }
        return step.event;
    }
    std::optional<char> host_key() override { return std::nullopt; }
    void end_call_at(std::optional<std::chrono::steady_clock::time_point> at, const std::string &goodbye,
                     const std::string &) override {
        ends.push_back(from_now(at));
        EXPECT_EQ(goodbye.empty(), !at);
    }
    void wake_at(std::optional<std::chrono::steady_clock::time_point> at) override {
        wakes.push_back(at ? std::chrono::round<std::chrono::seconds>(*at - std::chrono::steady_clock::now()).count()
                           : -1);
    }
    Clock::time_point now() const { return now_; }

    std::string screen;
    std::vector<int64_t> stored; // the base's seconds on the day, at each wait
    std::vector<int64_t> wakes;  // seconds from the wait to its wake, -1 for none
    std::vector<int64_t> ends;   // seconds from the wait to the end of the call, -1 for none

private:
    static int64_t from_now(std::optional<std::chrono::steady_clock::time_point> at) {
        return at ? std::chrono::round<std::chrono::seconds>(*at - std::chrono::steady_clock::now()).count() : -1;
    }
    std::deque<Step> steps_;
    Clock::time_point start_, now_;
    UserStore &users_;
    uint32_t number_;
};

// The log kept as text; the caller's record read again from the user base, as a system's is.
class LogEffects : public SessionEffects {
public:
    explicit LogEffects(UserStore &users) : users_(users) {}
    void log(std::string_view text) override { lines += std::string(text) + "\n"; }
    bool reload_user(UserFields &user) override {
        std::optional<UserFields> stored;
        if (!users_.read(user.number, stored) || !stored)
            return false;
        user = *stored;
        return true;
    }
    void post(int16_t, const NewMessage &) override {}
    PostOutcome post_written(int16_t, const NewMessage &) override { return {}; }
    bool store_user(const UserFields &, const UserFields &) override { return true; }
    std::string lines;

private:
    UserStore &users_;
};

class NoReadingKeeper : public ReadingKeeper {
public:
    bool keep(const MailItem &, const MailUser &) override { return false; }
};

// A call of John Caller (level 20, expiry level 5) at a start the test gives, with one
// profile for every level and the user base's record set before the call.
class timed_call : public local_time {
protected:
    struct Outcome {
        std::string screen, log;
        SessionEnd end;
        CallRecord record; // after the call
        int level;         // after the call
        std::vector<int64_t> stored, wakes, ends;
    };

    // With one profile for every level.
    Outcome call(TimeAllowance allowance, Clock::time_point start, std::vector<Step> steps, CallRecord before = {},
                 bool idle_drops_carrier = false) {
        return call(LevelTable({{0, "Everyone", allowance.minutes_per_call, allowance.minutes_per_day, true}}), start,
                    std::move(steps), before, idle_drops_carrier);
    }
    Outcome call(LevelTable levels, Clock::time_point start, std::vector<Step> steps, CallRecord before = {},
                 bool idle_drops_carrier = false) {
        const test_support::TemporaryDirectory directory;
        std::unique_ptr<UserStore> users;
        EXPECT_TRUE(UserStore::open(directory.file("users.db"), users).ok());
        UserFields john;
        john.name = "John Caller";
        john.level = 20;
        john.expiry_level = 5;
        EXPECT_TRUE(users->add(john).ok());
        {
            sqlite::Statement set(users->connection().handle(),
                                  "UPDATE users SET last_call_day = ?, seconds_on_day = ?, expires = ? WHERE number = ?");
            set.bind_text(1, before.last_call_day);
            set.bind_integer(2, before.seconds_on_day);
            set.bind_text(3, before.expires);
            set.bind_integer(4, john.number);
            EXPECT_EQ(set.step(), SQLITE_DONE);
        }
        TimedCall line(std::move(steps), start, *users, john.number);
        LogEffects effects(*users);
        SessionSetup setup;
        setup.system_directory = directory.path();
        setup.config.system_name = "Test BBS";
        setup.config.levels = std::move(levels);
        setup.config.idle_drops_carrier = idle_drops_carrier;
        setup.user = john;
        Session session(setup, line, effects, ScreenRenderer(ScreenOptions{Encoding::Cp437, false, false}));
        NoReadingKeeper keeper;
        CallSetup call;
        call.system_directory = directory.path() + "/";
        call.config = setup.config;
        MenuSet menus;
        EXPECT_TRUE(parse_menus(menu_text, "MENUS.INI", menus).ok());
        call.menus = std::move(menus);
        call.user_base = users.get();
        call.clock = [&line] { return line.now(); };
        CallDriver(session, line, line, keeper, std::move(call)).run();

        Outcome outcome{line.screen, effects.lines, session.end(), {}, 0, line.stored, line.wakes, line.ends};
        EXPECT_TRUE(CallRecords(*users).read(john.number, outcome.record).ok());
        std::optional<UserFields> after;
        EXPECT_TRUE(users->read(john.number, after).ok());
        outcome.level = after ? after->level : -1;
        return outcome;
    }
};

// Where each text is on the screen, in the order given; npos for one that is not there.
void expect_in_order(const std::string &screen, const std::vector<std::string> &texts) {
    std::size_t from = 0;
    for (const std::string &text : texts) {
        const std::size_t found = screen.find(text, from);
        ASSERT_NE(found, std::string::npos) << "\"" << text << "\" after " << from << " in:\n" << screen;
        from = found + text.size();
    }
}

TEST_F(timed_call, a_caller_is_told_the_time_warned_at_5_and_1_minutes_and_logged_off_at_0) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    const Outcome outcome = call({10, 0}, start,
                                 {after(4min), after(5min), after(8min, CallEvent::typed_key('f')), after(9min),
                                  after(9min + 30s), after(10min)});
    expect_in_order(outcome.screen,
                    {"You have 10 minutes left.", "The main menu", "Your choice: ", "You have 5 minutes left.",
                     "The file areas", "[2 minutes left] Your choice: ", "You have 1 minute left.",
                     "Your time is up. Thank you for calling; goodbye."});
    EXPECT_EQ(outcome.screen.find("[10 minutes left]"), std::string::npos); // only when it runs low
    EXPECT_EQ(outcome.end, SessionEnd::Logoff);                             // a hang-up by the host, not a lost carrier
    EXPECT_NE(outcome.log.find("John Caller: time up in FILES; logged off"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.record, (CallRecord{"2026-12-25", 600, 1, Clock::to_time_t(start), ""}));
    // The base holds the time of each menu entered: FILES at 8 minutes, until the end.
    EXPECT_EQ(outcome.stored, (std::vector<int64_t>{0, 0, 0, 480, 480, 480}));
    // Each wait ends at the next mark or the end: 5 min, then 9, then 10.
    EXPECT_EQ(outcome.wakes, (std::vector<int64_t>{300, 60, 240, 60, 60, 30}));
    // And the line is told when the call ends, so that it ends it inside a module's wait too.
    EXPECT_EQ(outcome.ends, (std::vector<int64_t>{600, 360, 300, 120, 60, 30}));
}

TEST_F(timed_call, the_day_counts_earlier_calls_and_midnight_starts_it_again) {
    const struct {
        const char *name;
        TimeAllowance allowance;
        Clock::time_point start;
        CallRecord before;
        std::vector<Step> steps;
        std::vector<std::string> shown;
        bool timed_out;
        SessionEnd end;
        CallRecord after;
    } cases[] = {
        {"earlier calls of the day count",
         {0, 30},
         at(2026, 12, 25, 14, 0),
         {"2026-12-25", 1500, 0, 0, ""},
         {after(4min), after(5min)},
         {"You have 5 minutes left.", "Your time is up."},
         true,
         SessionEnd::Logoff,
         {"2026-12-25", 1800, 1, 0, ""}},
        {"another day's time does not",
         {0, 30},
         at(2026, 12, 25, 14, 0),
         {"2026-12-24", 1500, 0, 0, ""},
         {after(4min)},
         {"You have 30 minutes left."},
         false,
         SessionEnd::Logoff,
         {"2026-12-25", 240, 1, 0, ""}},
        {"a day used up before the call",
         {0, 30},
         at(2026, 12, 25, 14, 0),
         {"2026-12-25", 1800, 0, 0, ""},
         {after(1min, CallEvent::typed_key('f'))},
         {"Your time for today is used up. Please call again tomorrow."},
         false,
         SessionEnd::Logoff,
         {"2026-12-25", 1800, 1, 0, ""}},
        {"midnight during the call gives a new day's time",
         {0, 30},
         at(2026, 12, 31, 23, 50),
         {"2026-12-31", 1200, 0, 0, ""},
         {after(9min), after(13min)},
         {"You have 10 minutes left.", "You have 1 minute left."},
         false,
         SessionEnd::Logoff,
         {"2027-01-01", 180, 1, 0, ""}},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const Outcome outcome = call(test.allowance, test.start, test.steps, test.before);
        expect_in_order(outcome.screen, test.shown);
        EXPECT_EQ(outcome.screen.find("Your time is up") != std::string::npos, test.timed_out) << outcome.screen;
        EXPECT_EQ(outcome.end, test.end);
        CallRecord expected = test.after;
        expected.last_logon = Clock::to_time_t(test.start);
        EXPECT_EQ(outcome.record, expected);
    }
}

TEST_F(timed_call, the_sysops_alt_t_gives_five_minutes_more) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    const Outcome outcome = call({10, 0}, start,
                                 {after(9min + 30s), after(9min + 40s, CallEvent::sysop_keys({more_time_key})),
                                  after(10min), after(10min + 30s), after(15min)});
    expect_in_order(outcome.screen, {"You have 1 minute left.", "The sysop gives you 5 minutes more.",
                                     "You have 5 minutes left.", "Your time is up."});
    EXPECT_NE(outcome.log.find("John Caller: the sysop gave 5 minutes more (6 minutes left)"), std::string::npos)
        << outcome.log;
    EXPECT_EQ(outcome.record.seconds_on_day, 900);
    // Without a limit the key gives nothing and says nothing.
    const Outcome unlimited = call({0, 0}, start, {after(1min, CallEvent::sysop_keys({more_time_key}))});
    EXPECT_EQ(unlimited.screen.find("The sysop gives"), std::string::npos);
    EXPECT_EQ(unlimited.screen.find("left."), std::string::npos);
    EXPECT_EQ(unlimited.wakes, (std::vector<int64_t>{-1, -1}));
    EXPECT_EQ(unlimited.ends, (std::vector<int64_t>{-1, -1}));
}

TEST_F(timed_call, the_allowance_follows_the_level_the_base_holds_from_the_next_menu_on) {
    const LevelTable levels({{0, "Short", 10, 0, true}, {20, "Long", 60, 0, true}});
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    // Lowered from 20 to 5 a minute into the call, the caller keeps 60 minutes until the next
    // menu, which counts the 10 of the lower profile; raised again, the 60 count again.
    const Outcome outcome = call(levels, start,
                                 {after(1min, CallEvent(), 5), after(2min, CallEvent::typed_key('f')), after(5min),
                                  after(6min, CallEvent::typed_key('m')), after(7min, CallEvent::typed_key('f'), 20),
                                  after(12min)});
    expect_in_order(outcome.screen,
                    {"You have 60 minutes left.", "The file areas", "Your choice: ", "You have 5 minutes left.",
                     "The main menu", "[4 minutes left] Your choice: ", "The file areas"});
    EXPECT_EQ(outcome.screen.find("Your time is up"), std::string::npos);
    // Raised again in FILES, the caller's prompt has no note: the only one is MAIN's.
    EXPECT_EQ(outcome.screen.find("left] "), outcome.screen.rfind("left] ")) << outcome.screen;
    EXPECT_EQ(outcome.level, 20);
}

TEST_F(timed_call, a_lost_carrier_counts_the_time_up_to_the_loss) {
    const Clock::time_point start = at(2026, 12, 25, 14, 0);
    const Outcome lost = call({0, 0}, start, {after(3min + 20s, CallEvent(Kind::CarrierLost, "reset"))});
    EXPECT_EQ(lost.end, SessionEnd::CarrierLost);
    EXPECT_EQ(lost.record.seconds_on_day, 200);
    // A host set to take an idle caller as a lost carrier takes a time-out so too.
    const Outcome timed_out = call({1, 0}, start, {after(1min)}, {}, true);
    EXPECT_EQ(timed_out.end, SessionEnd::CarrierLost);
    EXPECT_EQ(timed_out.record.seconds_on_day, 60);
}

TEST_F(timed_call, an_expiry_date_passed_lowers_the_level_once) {
    const struct {
        const char *name;
        const char *expires;
        int level;
        const char *expires_after;
        bool told;
    } cases[] = {
        {"a date before today", "2026-12-24", 5, "", true},
        {"today, the level's last day", "2026-12-25", 20, "2026-12-25", false},
        {"no date", "", 20, "", false},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const Outcome outcome = call({0, 0}, at(2026, 12, 25, 14, 0), {}, {"", 0, 0, 0, test.expires});
        EXPECT_EQ(outcome.level, test.level);
        EXPECT_EQ(outcome.record.expires, test.expires_after);
        const bool told = outcome.screen.find("Your access ran out on 2026-12-24: your level is now 5.") !=
                          std::string::npos;
        EXPECT_EQ(told, test.told) << outcome.screen;
        EXPECT_EQ(outcome.log.find("John Caller: the expiry date 2026-12-24 passed; level 20 -> 5") != std::string::npos,
                  test.told)
            << outcome.log;
    }
}

TEST_F(timed_call, an_expiry_below_the_logon_level_ends_the_call_before_it_is_counted) {
    // Level 5, John's expiry level, is of a profile that may not log on.
    const LevelTable levels({{0, "Out", 0, 0, false}, {10, "In", 30, 0, true}});
    const Outcome outcome = call(levels, at(2026, 12, 25, 14, 0), {}, {"", 0, 0, 0, "2026-12-24"});
    expect_in_order(outcome.screen, {"Your access ran out on 2026-12-24: your level is now 5.",
                                     "Your access level does not let you log on here. Goodbye."});
    EXPECT_EQ(outcome.screen.find("minutes left"), std::string::npos) << outcome.screen;
    EXPECT_EQ(outcome.screen.find("The main menu"), std::string::npos) << outcome.screen;
    EXPECT_EQ(outcome.end, SessionEnd::Logoff);
    EXPECT_EQ(outcome.level, 5);
    EXPECT_EQ(outcome.record.calls, 0);
    EXPECT_EQ(outcome.record.expires, "");
}

} // namespace
} // namespace pexhost
