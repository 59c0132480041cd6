// The call driver from a list of events: which menus the caller enters, what the screen
// shows, and how the session ends. The session is real and has no modules, so what is
// checked is the driver's own part: the walk, its goodbyes and the routing of events.
#include "pexhost/call/CallDriver.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace pexhost {
namespace {

using Kind = CallEvent::Kind;

constexpr const char *menu_text = R"([Menu]
Name = MAIN
Line = The main menu
Key = F FILES
Key = G GOODBYE
[Menu]
Name = FILES
Line = The file areas
Key = M MAIN
[Menu]
Name = GOODBYE
Line = Leave now?
Key = Y logoff
Key = N MAIN
)";

MenuSet menus_from(const std::string &text) {
    MenuSet menus;
    EXPECT_TRUE(parse_menus(text, "MENUS.INI", menus).ok());
    return menus;
}

// The caller's line, terminal and events in one: the screen kept as text, the events from a
// list, a logoff once it is used up.
class ScriptedCall : public CallerLine, public CallerTerminal, public CallEvents {
public:
    explicit ScriptedCall(std::vector<CallEvent> events) : events_(events.begin(), events.end()) {}
    void send(std::string_view bytes) override { screen += bytes; }
    std::optional<char> next_byte() override { return std::nullopt; }
    void hang_up() override {}
    void print(std::string_view cp437) override { screen += cp437; }
    void color(uint8_t) override {}
    CallEvent next() override {
        if (before_event)
            before_event(taken_++);
        if (events_.empty())
            return CallEvent(Kind::Logoff);
        CallEvent event = events_.front();
        events_.pop_front();
        return event;
    }
    std::optional<char> host_key() override { return std::nullopt; }
    std::string screen;
    // Called before each event is taken, with the number of events taken before it.
    std::function<void(std::size_t)> before_event;

private:
    std::deque<CallEvent> events_;
    std::size_t taken_ = 0;
};

class NoEffects : public SessionEffects {
public:
    void log(std::string_view) override {}
    void post(int16_t, const NewMessage &) override {}
    PostOutcome post_written(int16_t, const NewMessage &) override { return {}; }
    bool store_user(const UserFields &, const UserFields &) override { return true; }
};

// The tests' scans find no mail, so nothing is ever kept.
class NoReadingKeeper : public ReadingKeeper {
public:
    bool keep(const MailItem &, const MailUser &) override { return false; }
};

// John Caller's session at that level on Test BBS, in directory; the default level table.
SessionSetup session_setup(const test_support::TemporaryDirectory &directory, int level) {
    SessionSetup setup;
    setup.system_directory = directory.path();
    setup.config.system_name = "Test BBS";
    setup.user.name = "John Caller";
    setup.user.level = static_cast<uint16_t>(level);
    return setup;
}

// The call of that session over the menus of menu_file, each menu entered after the first
// added to entered.
CallSetup call_setup(const SessionSetup &session, const std::string &menu_file, std::vector<std::string> &entered) {
    CallSetup call;
    call.system_directory = session.system_directory + "/";
    call.config = session.config;
    call.menus = menus_from(menu_file);
    call.entered_menu = [&entered](const std::string &menu) { entered.push_back(menu); };
    return call;
}

TEST(call_driver, events_walk_the_menus_and_end_the_session) {
    const std::string files_read_again = std::string(menu_text).replace(std::string(menu_text).find("The file areas"),
                                                                        14, "The file areas, read again");
    struct Case {
        const char *name;
        std::vector<CallEvent> events;
        bool menus_read_again;
        SessionEnd end;
        std::vector<std::string> entered;
        const char *shown; // on the screen after the first menu
        const char *not_shown;
    } cases[] = {
        {"a key leads to its menu", {CallEvent::typed_key('f')}, false, SessionEnd::Logoff, {"FILES"}, "F\n", "read again"},
        {"a key that means nothing is not echoed", {CallEvent::typed_key('x')}, false, SessionEnd::Logoff, {}, "", "X\n"},
        {"logoff through the menus says goodbye",
         {CallEvent::typed_key('g'), CallEvent::typed_key('y')},
         false,
         SessionEnd::Logoff,
         {"GOODBYE"},
         "Thank you for calling Test BBS. Goodbye!",
         ""},
        {"the system stopping",
         {CallEvent(Kind::Shutdown)},
         false,
         SessionEnd::Logoff,
         {},
         "The system is shutting down.",
         "Goodbye!"},
        {"the carrier lost",
         {CallEvent(Kind::CarrierLost, "reset"), CallEvent::typed_key('f')},
         false,
         SessionEnd::CarrierLost,
         {},
         "",
         "The file areas"},
        {"the time up", {CallEvent(Kind::TimedOut), CallEvent::typed_key('f')}, false, SessionEnd::Logoff, {}, "", "The file areas"},
        {"a script's move shows the menu",
         {CallEvent(Kind::Menu, "FILES")},
         false,
         SessionEnd::Logoff,
         {"FILES"},
         "The file areas",
         ""},
        {"a move to a menu that is not there shows nothing",
         {CallEvent(Kind::Menu, "ELSEWHERE")},
         false,
         SessionEnd::Logoff,
         {"ELSEWHERE"},
         "",
         "The file areas"},
        {"menus read again take over at the next move",
         {CallEvent::typed_key('f')},
         true,
         SessionEnd::Logoff,
         {"FILES"},
         "The file areas, read again",
         ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const test_support::TemporaryDirectory directory;
        ScriptedCall line(test.events);
        NoEffects effects;
        const SessionSetup setup = session_setup(directory, 10); // a level that may log on
        Session session(setup, line, effects, ScreenRenderer(ScreenOptions{Encoding::Cp437, false, false}));
        NoReadingKeeper keeper;
        std::vector<std::string> entered;
        CallSetup call = call_setup(setup, menu_text, entered);
        if (test.menus_read_again) // read again while the caller is at the first menu
            call.fresh_menus = [&]() -> std::optional<MenuSet> {
                if (line.screen.find("The main menu") == std::string::npos)
                    return std::nullopt;
                return menus_from(files_read_again);
            };
        CallDriver(session, line, line, keeper, std::move(call)).run();

        EXPECT_EQ(session.end(), test.end);
        EXPECT_EQ(entered, test.entered);
        const std::size_t first_menu = line.screen.find("The main menu");
        ASSERT_NE(first_menu, std::string::npos) << line.screen;
        const std::string after = line.screen.substr(first_menu);
        EXPECT_NE(after.find(test.shown), std::string::npos) << after;
        if (*test.not_shown != '\0') {
            EXPECT_EQ(after.find(test.not_shown), std::string::npos) << after;
        }
    }
}

// The user base as the session reads it again: the level it holds now, and the log.
class LevelEffects : public NoEffects {
public:
    void log(std::string_view text) override { logged += std::string(text) + "\n"; }
    bool reload_user(UserFields &user) override {
        user.level = static_cast<uint16_t>(level);
        return true;
    }
    int level = 0;
    std::string logged;
};

TEST(call_driver, the_level_the_user_base_holds_now_opens_keys_and_menus) {
    constexpr const char *level_menus = R"([Menu]
Name = MAIN
Line = The main menu
Line = [F] Files   [M] Mail   [G] Goodbye
Key = F FILES
Key = M mail 50
Key = G logoff
[Menu]
Name = FILES
Level = 10
Line = The file areas
Key = M MAIN
Key = G logoff
)";
    struct Case {
        const char *name;
        int level;      // at the call's start
        int changed_to; // after the first menu, before the first event; -1: no change
        std::vector<CallEvent> events;
        SessionEnd end;
        std::vector<std::string> entered;
        const char *shown; // on the screen
        const char *not_shown;
        const char *logged;         // in the log; "" for nothing asked
        const char *start = "MAIN"; // the menu the session starts in, as a module may set it
    } cases[] = {
        {"below every profile no one logs on",
         0,
         -1,
         {CallEvent::typed_key('f')},
         SessionEnd::Logoff,
         {},
         "Your access level does not let you log on here.",
         "The main menu",
         "John Caller may not log on: level 0 is below every profile, which may not log on"},
        {"a closed key's text is left out and its press refused",
         5,
         -1,
         {CallEvent::typed_key('f')},
         SessionEnd::Logoff,
         {},
         "That option needs a higher access level.",
         "[F]",
         ""},
        {"the text of a closed key in the middle of a line is cut to the next key",
         10,
         -1,
         {CallEvent::typed_key('f')},
         SessionEnd::Logoff,
         {"FILES"},
         "[F] Files   [G] Goodbye",
         "[M] Mail",
         ""},
        {"the top level sees every key",
         65535,
         -1,
         {},
         SessionEnd::Logoff,
         {},
         "[F] Files   [M] Mail   [G] Goodbye",
         "needs a higher",
         ""},
        {"a move into a closed menu is refused",
         5,
         -1,
         {CallEvent(Kind::Menu, "FILES")},
         SessionEnd::Logoff,
         {},
         "That option needs a higher access level.",
         "The file areas",
         "John Caller kept out of menu FILES: it needs level 10, the caller has 5"},
        {"a level raised during the call opens the key at the next press",
         5,
         10,
         {CallEvent::typed_key('f')},
         SessionEnd::Logoff,
         {"FILES"},
         "The file areas",
         "needs a higher",
         ""},
        {"a level lowered below the logon during the call ends it at the next menu",
         20,
         0,
         {CallEvent::typed_key('f')},
         SessionEnd::Logoff,
         {},
         "Your access level was lowered and no longer lets you stay on line. Goodbye.",
         "The file areas",
         "John Caller logged off by the host: level 0 is below every profile, which may not log on"},
        {"a start in a closed menu is a start in the first",
         5,
         -1,
         {},
         SessionEnd::Logoff,
         {"MAIN"},
         "The main menu",
         "The file areas",
         "",
         "FILES"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        const test_support::TemporaryDirectory directory;
        ScriptedCall line(test.events);
        LevelEffects effects;
        effects.level = test.level;
        line.before_event = [&](std::size_t taken) {
            if (taken == 0 && test.changed_to >= 0)
                effects.level = test.changed_to;
        };
        SessionSetup setup = session_setup(directory, test.level); // the default table: 1 and up log on
        setup.menu = test.start;
        Session session(setup, line, effects, ScreenRenderer(ScreenOptions{Encoding::Cp437, false, false}));
        NoReadingKeeper keeper;
        std::vector<std::string> entered;
        CallSetup call = call_setup(setup, level_menus, entered);
        CallDriver(session, line, line, keeper, std::move(call)).run();

        EXPECT_EQ(session.end(), test.end);
        EXPECT_EQ(entered, test.entered);
        EXPECT_NE(line.screen.find(test.shown), std::string::npos) << line.screen;
        EXPECT_EQ(line.screen.find(test.not_shown), std::string::npos) << line.screen;
        EXPECT_NE(effects.logged.find(test.logged), std::string::npos) << effects.logged;
    }
}

} // namespace
} // namespace pexhost
