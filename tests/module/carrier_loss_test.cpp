// Tests of the carrier-loss handler: the allowed-menu test, the choice of language, each
// action on and off with a real TRASHCAN.CTL, the composed message, and the handler's
// behaviour when its files cannot be opened.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/module/ModuleFixture.h"
#include "tests/support/ModuleVersion.h"

namespace {

// The closing MsgAppend call as the recording host writes it down. The raw strings keep each \xFE
// as four visible characters, because the host records such bytes in escaped form. The version
// macro is spliced in by literal concatenation, so it must expand to a string literal.
const std::string Signature = R"(MsgAppend "\xFE\xFE\xFE Quenlow )" QUENLOW_VERSION R"( \xFE\xFE\xFE")";

class module_carrier_loss : public ModuleFixture {
protected:
    // Settings with the message file of language 1 and English as language 1.
    std::map<std::string, std::string> settings(std::map<std::string, std::string> more = {}) {
        // Only the path of the message file is set here. A test that cares about the text writes
        // message.txt itself, before the event, since the handler opens the file when the carrier
        // drops.
        std::map<std::string, std::string> values = {{"MsgFile_1", messagePath()},
                                                     {"LangDesc_1", "English"},
                                                     {"MsgArea", "12"},
                                                     {"MsgFrom", "Sysop"},
                                                     {"MsgSubject", "Dropped carrier"}};
        // Assignment lets a test replace a default as well as add a key: passing LangDesc_1 as
        // "Deutsch" must displace "English". Inserting the range instead would keep the default.
        for (auto& [key, value] : more)
            values[key] = value;
        return values;
    }
    // Relies on sysPath() ending in a separator and naming the directory that directory.write
    // fills; otherwise a test would write one file and the module would read another.
    std::string messagePath() const { return sysPath() + "message.txt"; }
};

// A menu that equals an entry makes the handler return 0 before it has called any host service;
// every other menu gets the full treatment and a return of 1.
TEST_F(module_carrier_loss, allowed_menu_test_ignores_case_and_needs_the_whole_name) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> allowDrop;
        std::string menu;
        std::int16_t expected;
    };
    // An entry holds at most nine characters, so "FILESAREAS" against "FILESAREA" shows that the
    // comparison does not stop where the entry ends, and "FILES" shows the reverse. With only
    // AllowDrop_1 set, entry 2 is empty, which is what the empty menu equals. Bytes 0x84 and 0x8E
    // are the two cases of one accented letter in code page 437 and must stay different.
    const Case cases[] = {
        {"third entry, other case", {{"AllowDrop_1", "MAIN"}, {"AllowDrop_2", "mail"}, {"AllowDrop_3", "files"}}, "Files", 0},
        {"tenth entry", {{"AllowDrop_10", "Doors"}}, "DOORS", 0},
        {"empty menu matches an empty entry", {{"AllowDrop_1", "MAIN"}}, "", 0},
        {"a menu never matches an empty entry", {}, "FILES", 1},
        {"ten characters match no entry", {{"AllowDrop_1", "FILESAREA"}}, "FILESAREAS", 1},
        {"a prefix is not the name", {{"AllowDrop_1", "FILESAREA"}}, "FILES", 1},
        {"only a-z are folded",
         {{"AllowDrop_1", "\x84R"}},
         "\x8E"
         "R",
         1},
        {"menu of 100 characters", {{"AllowDrop_1", "AAAAAAAAA"}}, std::string(100, 'A'), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The module's settings and the host's record outlive a case, so both must start afresh or
        // the call counts below would add up.
        reset();
        loadSettings(settings(c.allowDrop));
        host.setMenuName(c.menu);

        EXPECT_EQ(OnCarrierLost(), c.expected);
        if (c.expected == 0) {
            // An empty record also depends on loadSettings leaving none of its own reads behind.
            EXPECT_TRUE(host.calls.empty());
        } else {
            EXPECT_EQ(host.callsOf("PostMessage").size(), 1u);
        }
    }
}

// The handler upper-cases each entry in place just before comparing it and stops at the first
// match. Here entry 3 matches, so entries 1 to 3 are left folded in the global settings, while
// entry 4 is never reached and keeps its lower case.
TEST_F(module_carrier_loss, tested_entries_stay_upper_cased_and_the_rest_as_read) {
    loadSettings(settings(
        {{"AllowDrop_1", "main"}, {"AllowDrop_2", "Mail"}, {"AllowDrop_3", "files"}, {"AllowDrop_4", "doors"}}));
    host.setMenuName("Files");

    EXPECT_EQ(OnCarrierLost(), 0);
    EXPECT_EQ(ModuleSettings.AllowDrop[0].view(), "MAIN");
    EXPECT_EQ(ModuleSettings.AllowDrop[1].view(), "MAIL");
    EXPECT_EQ(ModuleSettings.AllowDrop[2].view(), "FILES");
    EXPECT_EQ(ModuleSettings.AllowDrop[3].view(), "doors");
}

TEST_F(module_carrier_loss, menu_name_past_79_characters_matches_nothing_and_is_logged_whole) {
    // Eighty characters, with the B in the last place, so a copy cut at 79 would be all A and the
    // log line would lose the B.
    const std::string menu = std::string(79, 'A') + "B";
    loadSettings(settings({{"AllowDrop_1", "AAAAAAAAA"}, {"LogToPB", "Yes"}}));
    host.setMenuName(menu);

    EXPECT_EQ(OnCarrierLost(), 1);
    // The record shows the format as passed, then an arrow, then the text it produces. The second
    // half must carry all 80 characters of the menu name.
    EXPECT_EQ(
        host.callsOf("Log"),
        std::vector<std::string>{
            R"(Log 0 "Vardell %s \xFE %s Dropped Carrier in %s!" => "Vardell 1.2 \xFE ANN SMITH Dropped Carrier in )" +
            menu + "!\""});
}

// The comparison is exact, unlike the one for menus: no case is folded. The search runs upwards
// from entry 1, and language 1 also serves as the fallback.
TEST_F(module_carrier_loss, language_picks_the_first_exactly_equal_entry_or_language_one) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> languages;
        std::string callerLanguage;
        int expectedFile;
    };
    // In the third case both entry 4 and entry 6 are "English", and 4 wins. The last case looks
    // the same as a match on entry 1, but there no entry is equal at all.
    const Case cases[] = {
        {"second entry", {{"LangDesc_1", "Deutsch"}, {"LangDesc_2", "English"}}, "English", 2},
        {"case must match", {{"LangDesc_1", "english"}, {"LangDesc_2", "ENGLISH"}, {"LangDesc_3", "English"}}, "English", 3},
        {"first of two equal entries",
         {{"LangDesc_1", "Deutsch"}, {"LangDesc_4", "English"}, {"LangDesc_6", "English"}},
         "English",
         4},
        {"tenth entry", {{"LangDesc_1", "Deutsch"}, {"LangDesc_10", "Dansk"}}, "Dansk", 10},
        {"empty language takes the first empty entry", {{"LangDesc_1", "English"}, {"LangDesc_3", "Dansk"}}, "", 2},
        {"no entry equal gives language one", {{"LangDesc_1", "Deutsch"}}, "English", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::map<std::string, std::string> values = c.languages;
        // Gives every language its own one-line file that names its number, so the first line of
        // the posted message tells which file was chosen.
        for (int number = 1; number <= 10; ++number) {
            const std::string name = "language" + std::to_string(number) + ".txt";
            values["MsgFile_" + std::to_string(number)] = directory.write(name,
                                                                          "language " + std::to_string(number) + "\n");
            // emplace leaves a description that the case has already set and fills only the gaps,
            // for example "Other3". Without the filler the gaps would be empty entries, which an
            // empty caller language would match.
            values.emplace("LangDesc_" + std::to_string(number), "Other" + std::to_string(number));
        }
        // The filler has just closed every gap, so the empty-language case needs one opened again.
        // Entry 1 is "English" and entry 2 is now empty, which gives file 2.
        if (c.callerLanguage.empty())
            values["LangDesc_2"] = "";
        loadSettings(values);
        host.setUserText(PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, c.callerLanguage);

        // No AllowDrop key is set, so all ten entries are empty. The result 1 therefore needs the
        // fixture's menu name to be non-empty, since an empty one would equal an entry and end the
        // event with 0.
        EXPECT_EQ(OnCarrierLost(), 1);
        EXPECT_EQ(host.callsOf("MsgBegin"),
                  std::vector<std::string>{"MsgBegin \"language " + std::to_string(c.expectedFile) + "\\n\""});
    }
}

// Log, trashcan and expiry each hang on their own flag, while the message is posted whatever the
// flags say.
TEST_F(module_carrier_loss, each_action_runs_only_when_switched_on) {
    struct Case {
        const char* name;
        bool log, trashcan, expire;
        std::uint16_t level, expiryLevel, expectedLevel;
    };
    // Expiry copies the expiry level over the level without comparing them: 100 with 10 becomes
    // 10, but 10 with 200 becomes 200, and an expiry level of 0 is copied too.
    const Case cases[] = {
        {"all off", false, false, false, 100, 10, 100},      {"log only", true, false, false, 100, 10, 100},
        {"trashcan only", false, true, false, 100, 10, 100}, {"expire lowers", false, false, true, 100, 10, 10},
        {"expire raises", false, false, true, 10, 200, 200}, {"all on", true, true, true, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The trashcan file is appended to and lies on disk, so a case without the trashcan flag
        // would otherwise find the name left by an earlier one.
        std::filesystem::remove(directory.path() + "/TRASHCAN.CTL");
        directory.write("message.txt", "Hello\n");
        loadSettings(settings({{"LogToPB", c.log ? "Yes" : "No"},
                               {"AddToTrashcan", c.trashcan ? "Yes" : "No"},
                               {"Expire", c.expire ? "Yes" : "No"}}));
        host.setUserWord(PEX_USER_LEVEL, c.level);
        host.setUserWord(PEX_USER_EXPIRY_LEVEL, c.expiryLevel);

        EXPECT_EQ(OnCarrierLost(), 1);
        EXPECT_EQ(host.callsOf("Log").size(), c.log ? 1u : 0u);
        // "<absent>" is what directory.read gives for a missing file, so with the flag off the
        // file must not even be created.
        EXPECT_EQ(directory.read("TRASHCAN.CTL"), c.trashcan ? "ANN SMITH\n" : "<absent>");
        EXPECT_EQ(host.userWord(PEX_USER_LEVEL), c.expectedLevel);
        // The expiry level is only the source of the copy and must keep its value.
        EXPECT_EQ(host.userWord(PEX_USER_EXPIRY_LEVEL), c.expiryLevel);
        EXPECT_EQ(host.callsOf("PostMessage").size(), 1u);
    }
}

// Fixes the order of the whole sequence. The message is expanded last, so ~L already shows the
// level that expiry has set, here 10.
TEST_F(module_carrier_loss, logs_appends_expires_then_posts_the_expanded_message) {
    directory.write("message.txt", "Dear ~N,\nyour level is now ~L.\n");
    loadSettings(settings(
        {{"LogToPB", "Yes"}, {"AddToTrashcan", "Yes"}, {"Expire", "Yes"}, {"MsgPrivate", "Yes"}, {"AllowDrop_1", "MAIN"}}));
    host.setMenuName("Files");

    EXPECT_EQ(OnCarrierLost(), 1);
    // The closing 1 of PostMessage comes from MsgPrivate being "Yes"; tests that leave that key
    // out expect 0 there. The trashcan line goes straight to the file and so is absent from this
    // list.
    EXPECT_EQ(
        host.calls,
        (std::vector<std::string>{
            R"(Log 0 "Vardell %s \xFE %s Dropped Carrier in %s!" => "Vardell 1.2 \xFE ANN SMITH Dropped Carrier in Files!")",
            R"(MsgBegin "Dear ANN SMITH,\n")",
            R"(MsgAppend "your level is now 10.\n")",
            Signature,
            R"(PostMessage "Sysop" "ANN SMITH" "Dropped carrier" 12 1)",
        }));
    EXPECT_EQ(directory.read("TRASHCAN.CTL"), "ANN SMITH\n");
}

// Line zero goes out through MsgBegin even when nothing was read, and each further line through
// MsgAppend. An empty file therefore still opens a message, with an empty text.
TEST_F(module_carrier_loss, message_is_line_zero_the_lines_read_and_the_signature) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> lines; // the MsgBegin and MsgAppend calls before the signature
    };
    // A blank line counts as a line of its own, "\n", and a missing final newline is not added.
    const Case cases[] = {
        {"empty file", "", {R"(MsgBegin "")"}},
        {"one line", "Only line\n", {R"(MsgBegin "Only line\n")"}},
        {"three lines, the last without newline",
         "One\n\nThree",
         {R"(MsgBegin "One\n")", R"(MsgAppend "\n")", R"(MsgAppend "Three")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        directory.write("message.txt", c.file);
        loadSettings(settings());

        EXPECT_EQ(OnCarrierLost(), 1);
        // The signature and the post follow whatever lines the file gave, so each case lists only
        // its own part.
        std::vector<std::string> expected = c.lines;
        expected.push_back(Signature);
        expected.push_back(R"(PostMessage "Sysop" "ANN SMITH" "Dropped carrier" 12 0)");
        EXPECT_EQ(host.calls, expected);
    }
}

// The handler keeps no mark that it has already run, so a second event logs, appends and posts
// again.
TEST_F(module_carrier_loss, every_event_runs_the_whole_sequence_again) {
    // An earlier line must survive, which shows that the file is opened for appending and not
    // rewritten.
    directory.write("TRASHCAN.CTL", "EARLIER CALLER\n");
    directory.write("message.txt", "Hello\n");
    loadSettings(settings({{"LogToPB", "Yes"}, {"AddToTrashcan", "Yes"}}));

    EXPECT_EQ(OnCarrierLost(), 1);
    EXPECT_EQ(OnCarrierLost(), 1);
    EXPECT_EQ(host.callsOf("Log").size(), 2u);
    EXPECT_EQ(host.callsOf("PostMessage").size(), 2u);
    // The name is added twice: the handler does not look for an entry that is already there.
    EXPECT_EQ(directory.read("TRASHCAN.CTL"), "EARLIER CALLER\nANN SMITH\nANN SMITH\n");
}

// A caller whose language matches nothing differs from others only in the choice of file, language
// 1. The log, the trashcan and the expiry must not depend on a match.
TEST_F(module_carrier_loss, unknown_language_still_gets_message_one_and_every_action) {
    directory.write("message.txt", "For ~N\n");
    loadSettings(settings({{"LangDesc_1", "Deutsch"}, {"LogToPB", "Yes"}, {"AddToTrashcan", "Yes"}, {"Expire", "Yes"}}));
    host.setUserText(PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, "Klingon");

    EXPECT_EQ(OnCarrierLost(), 1);
    EXPECT_EQ(host.callsOf("Log").size(), 1u);
    EXPECT_EQ(directory.read("TRASHCAN.CTL"), "ANN SMITH\n");
    EXPECT_EQ(host.userWord(PEX_USER_LEVEL), 10);
    EXPECT_EQ(host.callsOf("MsgBegin"), std::vector<std::string>{R"(MsgBegin "For ANN SMITH\n")"});
    EXPECT_EQ(host.callsOf("PostMessage").size(), 1u);
}

TEST_F(module_carrier_loss, trashcan_that_cannot_be_opened_gets_no_line_and_the_rest_goes_on) {
    // A directory under the file's name makes the open fail whatever rights the test runs with,
    // which a read-only file would not do for a superuser.
    std::filesystem::create_directory(directory.path() + "/TRASHCAN.CTL"); // fopen "a+" fails on it
    directory.write("message.txt", "Level ~L\n");
    loadSettings(settings({{"AddToTrashcan", "Yes"}, {"Expire", "Yes"}}));

    EXPECT_EQ(OnCarrierLost(), 1);
    EXPECT_TRUE(std::filesystem::is_directory(directory.path() + "/TRASHCAN.CTL"));
    EXPECT_EQ(host.userWord(PEX_USER_LEVEL), 10);
    // The failed open leaves no trace in the calls, and the level was still lowered before ~L was
    // expanded.
    EXPECT_EQ(host.calls, (std::vector<std::string>{R"(MsgBegin "Level 10\n")", Signature,
                                                    R"(PostMessage "Sysop" "ANN SMITH" "Dropped carrier" 12 0)"}));
}

TEST_F(module_carrier_loss, message_file_that_cannot_be_opened_posts_an_empty_first_line) {
    // Two lines, so that the first event leaves both slot 0 and slot 1 filled; either one showing
    // up later would betray a table that was not cleared.
    directory.write("message.txt", "Stale first line\nStale second line\n");
    loadSettings(settings());
    ASSERT_EQ(OnCarrierLost(), 1);
    std::filesystem::remove(messagePath());
    // Drops the calls of the first event, so that the comparison below sees the second one alone.
    host.calls.clear();

    EXPECT_EQ(OnCarrierLost(), 1);
    // The failed load leaves the table empty, but slot 0 is still sent, which gives the empty
    // MsgBegin, and the signature and the post follow as usual.
    EXPECT_EQ(host.calls, (std::vector<std::string>{R"(MsgBegin "")", Signature,
                                                    R"(PostMessage "Sysop" "ANN SMITH" "Dropped carrier" 12 0)"}));
}

} // namespace
