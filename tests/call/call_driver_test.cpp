// The call driver from a list of events: which menus the caller enters, what the screen
// shows, and how the session ends. The session is real and has no modules, so what is
// checked is the driver's own part: the walk, its goodbyes and the routing of events.
#include "pexhost/call/CallDriver.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <deque>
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
        if (events_.empty())
            return CallEvent(Kind::Logoff);
        CallEvent event = events_.front();
        events_.pop_front();
        return event;
    }
    std::optional<char> host_key() override { return std::nullopt; }
    std::string screen;

private:
    std::deque<CallEvent> events_;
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
        SessionSetup setup;
        setup.system_directory = directory.path();
        setup.config.system_name = "Test BBS";
        setup.user.name = "John Caller";
        Session session(setup, line, effects, ScreenRenderer(ScreenOptions{Encoding::Cp437, false, false}));
        NoReadingKeeper keeper;

        CallSetup call;
        call.system_directory = directory.path() + "/";
        call.config = setup.config;
        call.menus = menus_from(menu_text);
        std::vector<std::string> entered;
        call.entered_menu = [&](const std::string &menu) { entered.push_back(menu); };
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

} // namespace
} // namespace pexhost
