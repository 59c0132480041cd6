// A caller writes through the call driver: the post action and the reader's reply key, the
// head asked, the area's WriteLevel and the flood limits, the draft kept when the line goes
// while writing and offered at the next logon. The session is real and has no modules; the
// bases are real JAM bases in a temporary system directory; what is posted is recorded.
#include "pexhost/call/CallDriver.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/editor/Drafts.h"
#include "pexhost/posting/Posting.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pexhost {
namespace {

using Kind = CallEvent::Kind;

// The caller of these tests has level 20. W posts in area 1, open to that level, H in area 2,
// which asks for 100, and N in area 9, which writing_config does not define, so that both refusals
// can be reached from the menu.
constexpr const char *menu_text = R"([Menu]
Name = MAIN
Line = The main menu
Key = W post 1
Key = H post 2
Key = N post 9
Key = R mail
Key = G logoff
)";

// Menu keys as events, then the host's keys from a string; once the keys run out the
// line is gone, and the next event is the loss of carrier.
class WritingLine : public CallerLine, public CallerTerminal, public CallEvents {
public:
    // The two scripts are kept apart on purpose: menu_keys feeds next() one event at a time, keys
    // feeds host_key(). A key meant for a prompt can therefore not be taken as a menu choice, nor
    // the other way round.
    WritingLine(std::string menu_keys, std::string keys) : menu_keys_(std::move(menu_keys)), keys_(std::move(keys)) {}
    void send(std::string_view bytes) override { screen += bytes; }
    // No raw bytes are offered: the input of these calls comes through next() and host_key().
    std::optional<char> next_byte() override { return std::nullopt; }
    void hang_up() override {}
    void print(std::string_view cp437) override { screen += cp437; }
    void color(uint8_t) override {}
    // The loss is looked at first, so a line that has dropped ends in CarrierLost even when menu
    // keys are left. With the line still up, an empty menu script ends the call with an ordinary
    // logoff.
    CallEvent next() override {
        if (gone_)
            return CallEvent(Kind::CarrierLost, "reset");
        if (menu_keys_.empty())
            return CallEvent(Kind::Logoff);
        const char key = menu_keys_.front();
        menu_keys_.erase(0, 1);
        return CallEvent::typed_key(key);
    }
    // Asking for a key when none is left is what drops the line, not using up the last one. A
    // script must therefore answer every wait of the call, down to the space at its end, or the
    // call ends as CarrierLost instead of Logoff.
    std::optional<char> host_key() override {
        if (keys_.empty()) {
            gone_ = true;
            return std::nullopt;
        }
        const char key = keys_.front();
        keys_.erase(0, 1);
        return key;
    }
    TerminalSize size() const override { return {80, 24}; }
    std::string screen;

private:
    std::string menu_keys_, keys_;
    bool gone_ = false;
};

// Stands in for the system's side of a post. Messages written in the call go to a list and not to
// the JAM bases, so the bases hold just what post_earlier put there.
class RecordingEffects : public SessionEffects {
public:
    void log(std::string_view text) override { lines.emplace_back(text); }
    void post(int16_t, const NewMessage &) override {}
    PostOutcome post_written(int16_t area, const NewMessage &message) override {
        written.push_back({area, message});
        PostOutcome outcome;
        outcome.result = PostOutcome::Result::posted;
        // The number is the count of messages recorded so far, the new one included because it is
        // pushed first. The first post of a call is thus number 1, as the text shown to the caller
        // expects.
        outcome.number = static_cast<uint32_t>(written.size());
        return outcome;
    }
    bool store_user(const UserFields &, const UserFields &) override { return true; }
    std::vector<std::pair<int16_t, NewMessage>> written;
    std::vector<std::string> lines;
};

class NoReadingKeeper : public ReadingKeeper {
public:
    // Reports success but stores nothing.
    bool keep(const MailItem &, const MailUser &) override { return true; }
};

// The last value of each area is its WriteLevel: 0 lets the level 20 caller write in area 1, 100
// keeps him out of area 2. The flood limits are left at their defaults, and the test that needs
// them sets them on its own copy.
HostConfig writing_config() {
    HostConfig config;
    config.system_name = "Test BBS";
    config.sysop_name = "Sam Sysop";
    config.areas = {{1, "Local sysop mail", "msgbase/sysop", 0, 0}, {2, "Sysops only", "msgbase/high", 0, 100}};
    return config;
}

// Posts a message into area 1 of the system, as another writer would have.
void post_earlier(const test_support::TemporaryDirectory &system, const std::string &from, const std::string &to,
                  const std::string &subject, bool is_private = false) {
    // This takes the real posting path, unlike the messages of the call itself, because the reader
    // and the hourly count need messages that are really in a base.
    Outbox outbox(outbox_folder(system.path() + "/"));
    NewMessage message;
    message.from = from;
    message.to = to;
    message.subject = subject;
    message.lines = {"Write to me if it was the line."};
    message.is_private = is_private;
    // ASSERT_EQ needs a function that returns void, and a failure leaves this helper only: the
    // test that called it runs on.
    ASSERT_EQ(post_message(system.path() + "/", writing_config(), outbox, 1, message).result,
              PostOutcome::Result::posted);
}

// Holds copies, since the line and the effects are gone when call() returns.
struct CallResult {
    std::string screen;
    std::vector<std::pair<int16_t, NewMessage>> written;
    std::vector<std::string> log;
    SessionEnd end = SessionEnd::Running;
};

// One call of John Caller (user 7, level 20).
CallResult call(const test_support::TemporaryDirectory &system, const HostConfig &config, std::string menu_keys,
                std::string keys) {
    // The line and the effects are declared before the session that is built over them, so they
    // are destroyed after it.
    WritingLine line(std::move(menu_keys), std::move(keys));
    RecordingEffects effects;
    SessionSetup setup;
    setup.system_directory = system.path();
    setup.config = config;
    setup.user.name = "John Caller";
    // The number names the caller's draft file, which is why the tests look at DRAFTS/7.
    setup.user.number = 7;
    setup.user.level = 20;
    Session session(setup, line, effects, ScreenRenderer(ScreenOptions{Encoding::Cp437, false, false}));
    NoReadingKeeper keeper;
    CallSetup setup_of_call;
    // The driver is given the directory with a slash at its end, the session without one.
    setup_of_call.system_directory = system.path() + "/";
    setup_of_call.config = config;
    MenuSet menus;
    // EXPECT and not ASSERT, as ASSERT does not compile in a function that returns a value.
    EXPECT_TRUE(parse_menus(menu_text, "MENUS.INI", menus).ok());
    setup_of_call.menus = menus;
    // Answers with the spelling of the user base, which is how "anna de vries" becomes "Anna de
    // Vries" in the message. The sysop is not known here, so his name has to be accepted without
    // this lookup.
    setup_of_call.find_user = [](std::string_view name) -> std::optional<std::string> {
        if (name == "anna de vries" || name == "Anna de Vries")
            return std::string("Anna de Vries");
        return std::nullopt;
    };
    // One object serves as both terminal and source of events, so screen output and input share
    // its state. The setup is moved from and must not be used afterwards.
    CallDriver(session, line, line, keeper, std::move(setup_of_call)).run();
    return {line.screen, effects.written, effects.lines, session.end()};
}

TEST(call_writing, a_caller_writes_from_the_menus) {
    // In the scripts an empty first answer takes the sysop as addressee, then come the subject and
    // a y or n on privacy, then the text. /S saves, and /A asks for a y before it throws the text
    // away.
    const struct Case {
        const char *name;
        std::string menu_keys, keys;
        std::vector<std::string> to; // of each message written
        std::string shown;
    } cases[] = {
        {"to the sysop by default",
         "w",
         "\rAppeal\ryIt was the line.\r/S\r ",
         {"Sam Sysop"},
         "Your message is posted in Local sysop mail as number 1."},
        {"to a user, spelt as the user base has it", "w", "anna de vries\rHi\rnHello\r/S\r ", {"Anna de Vries"}, ""},
        {"a name that is no user is asked again",
         "w",
         "Nobody\r\rAppeal\ryText\r/S\r ",
         {"Sam Sysop"},
         "There is no user of that name here."},
        {"the sysop by name, in any case", "w", " sam SYSOP \rAppeal\ryText\r/S\r ", {"Sam Sysop"}, ""},
        {"a name with a control byte is refused",
         "w",
         "Anna\x01 de Vries\r\rAppeal\ryText\r/S\r ",
         {"Sam Sysop"},
         "There is no user of that name here."},
        {"an empty subject is asked again", "w", "\r\r  \rAppeal\ryText\r/S\r ", {"Sam Sysop"}, ""},
        {"an empty message is not posted",
         "w",
         "\rAppeal\ry/S\r/A\ry ",
         {},
         "The message is empty, so there is nothing to save"},
        {"an aborted message is not posted", "w", "\rAppeal\ryText\r/A\ry ", {}, "The message is thrown away."},
        {"the area's WriteLevel keeps the caller out", "h", " ", {}, "your level does not let you write in Sysops only"},
        {"an area pexhost.ini lacks", "n", " ", {}, "messages cannot be written there now"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps a draft of one from being offered in the next.
        const test_support::TemporaryDirectory system;
        const CallResult result = call(system, writing_config(), c.menu_keys, c.keys);
        // This also proves the script long enough, since one that ran short would end in
        // CarrierLost.
        EXPECT_EQ(result.end, SessionEnd::Logoff) << result.screen;
        std::vector<std::string> to;
        for (const auto &[area, message] : result.written) {
            EXPECT_EQ(area, 1);
            EXPECT_EQ(message.from, "John Caller");
            to.push_back(message.to);
        }
        EXPECT_EQ(to, c.to);
        EXPECT_NE(result.screen.find(c.shown), std::string::npos) << result.screen;
        EXPECT_EQ(system.read("DRAFTS/7"), "<absent>");
    }
}

TEST(call_writing, the_head_and_text_reach_the_post) {
    const test_support::TemporaryDirectory system;
    // The bytes above 127 must arrive unchanged. A hex escape runs on as long as hex digits
    // follow: the t of "three" ends \xE1, but a letter from a to f there would be read as part of
    // it.
    const CallResult result = call(system, writing_config(), "w", "\rAppeal \x81\rnLine one\r\rLine \xE1three\r/S\r ");
    ASSERT_EQ(result.written.size(), 1u);
    const NewMessage &message = result.written[0].second;
    EXPECT_EQ(message.subject, "Appeal \x81");
    EXPECT_FALSE(message.is_private);
    EXPECT_EQ(message.reply_to, 0u);
    // The second of two Returns makes an empty line, which is kept, while the /S line is a command
    // and stays out of the text.
    EXPECT_EQ(message.lines, (std::vector<std::string>{"Line one", "", "Line \xE1three"}));
}

// The subject keeps FidoNet's 71 bytes: what is typed past them rings the bell; a reply's
// "Re: " stays within them too.
TEST(call_writing, a_subject_keeps_to_71_bytes) {
    // One below the limit, the limit itself, one above it and far above it.
    const struct { std::size_t typed, kept; } lengths[] = {{70, 70}, {71, 71}, {72, 71}, {100, 71}};
    for (const auto &length : lengths) {
        SCOPED_TRACE(length.typed);
        const test_support::TemporaryDirectory system;
        const CallResult result = call(system, writing_config(), "w",
                                       "\r" + std::string(length.typed, 's') + "\ryText\r/S\r ");
        ASSERT_EQ(result.written.size(), 1u);
        EXPECT_EQ(result.written[0].second.subject, std::string(length.kept, 's'));
    }
    const test_support::TemporaryDirectory system;
    post_earlier(system, "Sam Sysop", "John Caller", std::string(71, 'o'));
    const CallResult result = call(system, writing_config(), "r", "RText\r/S\r q");
    ASSERT_EQ(result.written.size(), 1u);
    // "Re: " takes 4 of the 71 bytes, so 67 of the 71 letters are left.
    EXPECT_EQ(result.written[0].second.subject, "Re: " + std::string(67, 'o'));
}

TEST(call_writing, the_flood_limits_stop_a_caller_with_a_clear_line) {
    HostConfig config = writing_config();
    config.editor.messages_per_call = 1;
    const test_support::TemporaryDirectory system;
    // The first w uses the keys up to the first space. The second is refused before any question
    // is asked and needs only the last space.
    CallResult result = call(system, config, "ww", "\rOne\ryText\r/S\r  ");
    EXPECT_EQ(result.written.size(), 1u);
    EXPECT_NE(result.screen.find("You have written 1 message in this call, as many as one call may."), std::string::npos)
        << result.screen;

    // The hour counts what the caller's name wrote in the bases, over every call.
    config.editor.messages_per_call = 0;
    config.editor.messages_per_hour = 2;
    // Names are compared without regard to case, so two of these three count and just reach the
    // limit of 2. The one from Anna must not count, or the text would speak of 3.
    for (const char *from : {"John Caller", "JOHN CALLER", "Anna de Vries"})
        post_earlier(system, from, "Sam Sysop", "Earlier");
    result = call(system, config, "w", " ");
    EXPECT_TRUE(result.written.empty());
    EXPECT_NE(result.screen.find("You have written 2 messages in the last hour, as many as an hour may have."),
              std::string::npos)
        << result.screen;
}

TEST(call_writing, a_reply_answers_the_message_shown_and_quotes_it) {
    const test_support::TemporaryDirectory system;
    const HostConfig config = writing_config();
    post_earlier(system, "Sam Sysop", "John Caller", "You dropped carrier", true);

    // A reply asks for no name, subject or privacy: R leads straight to the text, where /Q puts in
    // the quote. The q at the end leaves the reader.
    const CallResult result = call(system, config, "r", "R/Q\rIt was.\r/S\r q");
    ASSERT_EQ(result.written.size(), 1u) << result.screen;
    const NewMessage &reply = result.written[0].second;
    EXPECT_EQ(reply.to, "Sam Sysop");
    EXPECT_EQ(reply.subject, "Re: You dropped carrier");
    // The earlier message is the first in a new base, so its number is 1.
    EXPECT_EQ(reply.reply_to, 1u);
    EXPECT_TRUE(reply.is_private) << "a reply to a private message is private";
    // The quoted line is marked with the initials of its writer, SS for Sam Sysop, and stands
    // before what was typed after it.
    EXPECT_EQ(reply.lines, (std::vector<std::string>{" SS> Write to me if it was the line.", "It was."}));
    EXPECT_NE(result.screen.find("[R]eply"), std::string::npos);
}

TEST(call_writing, a_line_lost_while_writing_keeps_the_draft_for_the_next_logon) {
    const test_support::TemporaryDirectory system;
    const HostConfig config = writing_config();
    // The last line has no Return, so the keys run out in the middle of it. It must still be kept,
    // as the second line of the draft.
    CallResult lost = call(system, config, "w", "\rAppeal\ryIt was the line, not me.\rhalf a thou");
    EXPECT_EQ(lost.end, SessionEnd::CarrierLost) << "the drop is still a drop";
    EXPECT_TRUE(lost.written.empty());
    std::optional<Draft> draft;
    ASSERT_TRUE(DraftFile(system.path(), 7).load(draft).ok());
    ASSERT_TRUE(draft);
    // The draft holds the name the empty answer was turned into, not the answer itself.
    EXPECT_EQ(draft->to, "Sam Sysop");
    EXPECT_EQ(draft->lines, (std::vector<std::string>{"It was the line, not me.", "half a thou"}));
    EXPECT_NE(std::find(lost.log.begin(), lost.log.end(), "the draft of John Caller is kept in DRAFTS/7 (2 lines)"),
              lost.log.end());
    EXPECT_NE(std::find_if(lost.log.begin(), lost.log.end(),
                           [](const std::string &line) {
                               // With position 0, rfind matches at the start of the line only, so
                               // whatever the log adds after the reason does not matter.
                               return line.rfind("John Caller: carrier lost in MAIN (reset)", 0) == 0;
                           }),
              lost.log.end())
        << "in the menu the editor was opened from";

    // Kept for later, then continued and posted: the draft is gone.
    CallResult kept = call(system, config, "", "K");
    EXPECT_NE(kept.screen.find("while you wrote a message to Sam Sysop, \"Appeal\" (2 lines)"), std::string::npos)
        << kept.screen;
    EXPECT_TRUE(kept.written.empty());
    CallResult continued = call(system, config, "", "C\bght.\r/S\r "); // Backspace goes back into the last line
    ASSERT_EQ(continued.written.size(), 1u) << continued.screen;
    // Continuing starts on a new line below the draft. The Backspace joins it to the line above
    // without taking a letter: "half a thou" and "ght." make "half a thought."
    EXPECT_EQ(continued.written[0].second.lines,
              (std::vector<std::string>{"It was the line, not me.", "half a thought."}));
    EXPECT_EQ(system.read("DRAFTS/7"), "<absent>");

    // Deleted when the caller says so; a line that drops with nothing written keeps nothing.
    call(system, config, "w", "\rAgain\ryWords");
    // Without a draft here, the check after D would pass without proving that anything was
    // deleted.
    ASSERT_NE(system.read("DRAFTS/7"), "<absent>");
    call(system, config, "", "D");
    EXPECT_EQ(system.read("DRAFTS/7"), "<absent>");
    call(system, config, "w", "\rAgain\ry");
    EXPECT_EQ(system.read("DRAFTS/7"), "<absent>");
}

} // namespace
} // namespace pexhost
