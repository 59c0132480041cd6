// The menu file's reader: the shipped MENUS.INI, and each mistake reported on its line.
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/menus/Menus.h"

#include <gtest/gtest.h>

namespace pexhost {
namespace {

TEST(menus, shipped_file_reads_and_walks) {
    MenuSet menus;
    // The path is built from the source directory, so the result does not depend on where the test
    // is started.
    ASSERT_TRUE(load_menus(std::string(QUENLOW_SOURCE_DIR) + "/demo/sysdir/MENUS.INI", menus));
    ASSERT_EQ(menus.menus.size(), 4u);
    EXPECT_EQ(menus.first().name, "MAIN");
    MenuWalk walk(menus);
    // One walk takes all the steps in order, so each expected menu follows from the row before. A
    // key the current menu does not have leaves the walk where it is, and the logoff at the end
    // leaves GOODBYE as the current menu.
    const struct {
        char key;
        MenuWalk::Step step;
        const char *menu;
    } steps[] = {{'f', MenuWalk::Step::Moved, "FILES"},   {'q', MenuWalk::Step::Nothing, "FILES"},
                 {'G', MenuWalk::Step::Moved, "GOODBYE"}, {'n', MenuWalk::Step::Moved, "MAIN"},
                 {'\r', MenuWalk::Step::Nothing, "MAIN"}, {'g', MenuWalk::Step::Moved, "GOODBYE"},
                 {'y', MenuWalk::Step::Logoff, "GOODBYE"}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.key);
        EXPECT_EQ(walk.press(step.key), step.step);
        EXPECT_EQ(walk.current().name, step.menu);
    }
}

TEST(menus, mistakes_name_the_file_and_line) {
    const struct {
        const char *name, *text, *message;
    } cases[] = {
        {"unknown section", "[Menu]\nName = A\n[Menus]\nName = B\n", "M.INI:3: unknown section [Menus]"},
        {"key outside", "Name = A\n", "M.INI:1: 'Name' is outside any [Menu] section"},
        {"unknown key", "[Menu]\nName = A\nColour = red\n", "M.INI:3: unknown key 'Colour'"},
        {"no name", "[Menu]\nLine = x\n", "M.INI:1: this menu has no Name"},
        {"empty section", "[Menu]\nName = A\n[Menu]\n", "M.INI:3: this menu has no Name"},
        {"bad name", "[Menu]\nName = MY MENU\n", "M.INI:2: bad menu name 'MY MENU'"},
        {"name twice", "[Menu]\nName = A\n[Menu]\nName = a\n", "M.INI:3: the menu name A is used already"},
        {"bad key", "[Menu]\nName = A\nKey = FF A\n", "M.INI:3: bad Key 'FF A'"},
        {"key without target", "[Menu]\nName = A\nKey = F\n", "M.INI:3: bad Key 'F'"},
        {"letter twice", "[Menu]\nName = A\nKey = f A\nKey = F logoff\n", "M.INI:4: the key F is used twice"},
        {"missing target", "[Menu]\nName = A\nKey = F FILES\n", "M.INI:3: the key F leads to FILES"},
        {"an action misspelt", "[Menu]\nName = A\nKey = R mails\n", "M.INI:3: the key R leads to mails, which is neither"},
        {"control in line", "[Menu]\nName = A\nLine = a\x1b[2Jb\n", "M.INI:3: the line holds a control"},
        {"long line",
         "[Menu]\nName = A\nLine = "
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n",
         "M.INI:3: the line is longer than 76"},
        {"unreadable line", "[Menu]\nName = A\njust words\n", "M.INI:3: "},
        {"no menu", "; nothing\n", "M.INI:1: no [Menu] section"},
        {"menu level in words", "[Menu]\nName = A\nLevel = ten\n", "M.INI:3: bad Level 'ten': expected the lowest"},
        {"menu level too high", "[Menu]\nName = A\nLevel = 65536\n", "M.INI:3: bad Level '65536'"},
        {"key level in words", "[Menu]\nName = A\nKey = G logoff high\n",
         "M.INI:3: bad level 'high' of the key G: expected a whole number from 0 to 65535 after the target"},
        {"key level negative", "[Menu]\nName = A\nKey = G logoff -1\n", "M.INI:3: bad level '-1' of the key G"},
        {"words after a key level", "[Menu]\nName = A\nKey = G logoff 5 now\n", "M.INI:3: bad level '5 now' of the key G"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MenuSet menus;
        // This menu marks the set before the parse, so that any change made by a failing parse
        // would show.
        menus.menus.push_back(Menu{"KEPT", {}, {}, 1});
        const Status status = parse_menus(c.text, "M.INI", menus);
        ASSERT_FALSE(status);
        // rfind with position 0 can match only at the start, so this tests for a prefix without
        // searching the rest of the message.
        EXPECT_EQ(status.message().rfind(c.message, 0), 0u) << status.message();
        EXPECT_EQ(menus.first().name, "KEPT"); // a failed parse leaves the set as it was
    }
}

TEST(menus, every_menu_a_caller_can_reach_must_lead_to_a_logoff) {
    const struct {
        const char *name, *text, *message; // message nullptr: the menus pass
    } cases[] = {
        {"logoff in the first menu", "[Menu]\nName = MAIN\nKey = Q logoff\n", nullptr},
        {"logoff two menus away",
         "[Menu]\nName = MAIN\nKey = F FILES\n[Menu]\nName = FILES\nKey = G BYE\n"
         "[Menu]\nName = BYE\nKey = Y LOGOFF\n",
         nullptr},
        {"a dead end nobody can reach", "[Menu]\nName = MAIN\nKey = Q logoff\n[Menu]\nName = ATTIC\n", nullptr},
        {"no logoff anywhere", "[Menu]\nName = MAIN\nKey = F FILES\n[Menu]\nName = FILES\nKey = M MAIN\n",
         "M.INI:1: menu MAIN cannot lead to a logoff"},
        {"a menu without keys", "[Menu]\nName = MAIN\nKey = Q logoff\nKey = F FILES\n[Menu]\nName = FILES\n",
         "M.INI:5: menu FILES cannot lead to a logoff"},
        {"a loop that only leads round",
         "[Menu]\nName = MAIN\nKey = Q logoff\nKey = A ONE\n[Menu]\nName = ONE\nKey = B TWO\n"
         "[Menu]\nName = TWO\nKey = A ONE\n",
         "M.INI:5: menu ONE cannot lead to a logoff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MenuSet menus;
        // A dead end is no mistake to the parser, so each text must read well here for the refusal
        // to come from the exit check.
        ASSERT_TRUE(parse_menus(c.text, "M.INI", menus));
        const Status status = check_menu_exits(menus, "M.INI");
        // A null message means the menus pass. The loop goes on before the prefix test, which
        // needs a real string.
        if (c.message == nullptr) {
            EXPECT_TRUE(status) << status.message();
            continue;
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.message().rfind(c.message, 0), 0u) << status.message();
    }
    MenuSet shipped;
    ASSERT_TRUE(load_menus(std::string(QUENLOW_SOURCE_DIR) + "/demo/sysdir/MENUS.INI", shipped));
    EXPECT_TRUE(check_menu_exits(shipped, "MENUS.INI"));
}

// A menu of levels: FILES from 10 (and its key), the mail key from 50, logoff for all.
constexpr const char *level_menus = "[Menu]\nName = MAIN\nLine = Main\nLine = [F] Files   [R] Mail  [G] Bye\n"
                                    "Line = [F] Files only\nLine = [x] not a key, [R]\n"
                                    "Key = F FILES\nKey = R mail 50\nKey = G logoff\n"
                                    "[Menu]\nName = FILES\nLevel = 10\nLine = Files\nKey = M MAIN\n";

TEST(menus, a_closed_key_is_refused_and_its_text_left_out) {
    MenuSet menus;
    ASSERT_TRUE(parse_menus(level_menus, "M.INI", menus));
    EXPECT_EQ(menus.find("FILES")->level, 10);
    // The level after the target is stored apart from it, so the target stays plain "mail".
    EXPECT_EQ(menu_choice(menus.first(), 'R')->level, 50);
    EXPECT_EQ(menu_choice(menus.first(), 'R')->target, "mail");
    // F has no level of its own; it is closed below 10 because FILES is. A closed key loses its
    // text from its bracket up to the next choice: at level 10 "[R] Mail  " goes and "[F] Files
    // [G] Bye" is left. A line with nothing left disappears, as "[F] Files only" does at 9, while
    // [x] stays because x is no key of the menu. Levels 9 and 10 test both sides of the limit.
    const struct {
        int level;
        std::vector<std::string> lines;
        MenuWalk::Step f, r;
    } cases[] = {
        {0, {"Main", "[G] Bye", "[x] not a key,"}, MenuWalk::Step::Closed, MenuWalk::Step::Closed},
        {9, {"Main", "[G] Bye", "[x] not a key,"}, MenuWalk::Step::Closed, MenuWalk::Step::Closed},
        {10,
         {"Main", "[F] Files   [G] Bye", "[F] Files only", "[x] not a key,"},
         MenuWalk::Step::Moved,
         MenuWalk::Step::Closed},
        {65535,
         {"Main", "[F] Files   [R] Mail  [G] Bye", "[F] Files only", "[x] not a key, [R]"},
         MenuWalk::Step::Moved,
         MenuWalk::Step::Action},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(menu_seen_at(menus, menus.first(), c.level).lines, c.lines);
        // The limit is inclusive: level 10 may enter a menu of level 10.
        EXPECT_EQ(may_enter(*menus.find("FILES"), c.level), c.level >= 10);
        MenuWalk walk(menus);
        // The level is set before the first key, since it decides which keys the walk accepts.
        walk.set_level(c.level);
        // R and X are pressed before F, because F may move the walk to FILES, where only M is a
        // key.
        EXPECT_EQ(walk.press('r'), c.r);
        EXPECT_EQ(walk.press('x'), MenuWalk::Step::Nothing);
        EXPECT_EQ(walk.press('f'), c.f);
        // A closed key must leave the walk in MAIN, just as an unknown key does.
        EXPECT_EQ(walk.current().name, c.f == MenuWalk::Step::Moved ? "FILES" : "MAIN");
    }
}

TEST(menus, every_level_that_may_log_on_must_find_its_first_menu_open_and_a_logoff) {
    // The last value of each row says whether the level may log on. Level 0 may not, so the menus
    // need to work only for 5 and 20.
    const LevelTable table({{0, "Locked out", 0, 0, false}, {5, "Guest", 15, 0, true}, {20, "Member", 0, 0, true}});
    const struct {
        const char *name, *text, *message; // nullptr: accepted
    } cases[] = {
        {"a menu closed to levels that may not log on", "[Menu]\nName = MAIN\nLevel = 5\nKey = G logoff\n", nullptr},
        {"a menu nobody reaches may be closed to a guest",
         "[Menu]\nName = MAIN\nKey = G logoff\n[Menu]\nName = Q\nKey = G logoff\n[Menu]\nName = X\nLevel = 6\n", nullptr},
        {"the first menu closed to a guest", "; the main menu\n[Menu]\nName = MAIN\nLevel = 6\nKey = G logoff\n",
         "M.INI:2: menu MAIN is closed for level 5, which may log on: the first menu must be open to every level that "
         "may log on (its Level is 6)"},
        {"the only logoff closed to a guest", "[Menu]\nName = MAIN\nKey = G logoff 20\n",
         "M.INI:1: menu MAIN cannot lead to a logoff for level 5: neither its keys"},
        {"the way to the logoff closed to a guest",
         "[Menu]\nName = MAIN\nKey = F FILES\nKey = G BYE\n[Menu]\nName = BYE\nLevel = 20\nKey = Y logoff\n"
         "[Menu]\nName = FILES\nKey = M MAIN\n",
         "M.INI:1: menu MAIN cannot lead to a logoff for level 5"},
        {"a key level between profiles strands a guest in a menu he reaches",
         "[Menu]\nName = MAIN\nKey = F FILES\nKey = G logoff\n[Menu]\nName = FILES\nKey = M MAIN 7\n",
         "M.INI:5: menu FILES cannot lead to a logoff for level 5"},
        {"without levels the old message", "[Menu]\nName = MAIN\nKey = F MAIN\n",
         "M.INI:1: menu MAIN cannot lead to a logoff: neither"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MenuSet menus;
        ASSERT_TRUE(parse_menus(c.text, "M.INI", menus));
        // This form of the check takes the level table and tests the exits for the levels that may
        // log on, where the form without it looks at the keys alone.
        const Status status = check_menu_exits(menus, table, "M.INI");
        if (c.message == nullptr) {
            EXPECT_TRUE(status) << status.message();
            continue;
        }
        ASSERT_FALSE(status);
        EXPECT_EQ(status.message().rfind(c.message, 0), 0u) << status.message();
    }
}

TEST(menus, mail_actions_leave_the_caller_in_the_menu) {
    MenuSet menus;
    ASSERT_TRUE(load_menus(std::string(QUENLOW_SOURCE_DIR) + "/demo/sysdir/MENUS.INI", menus));
    MenuWalk walk(menus);
    // M must come first, since the mail keys belong to MESSAGES. After that both actions have to
    // leave the walk in the same menu, so one name serves all the rows.
    const struct {
        char key;
        MenuWalk::Step step;
        const char *action;
    } steps[] = {{'m', MenuWalk::Step::Moved, ""},
                 {'r', MenuWalk::Step::Action, "mail"},
                 {'L', MenuWalk::Step::Action, "mail-list"}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.key);
        EXPECT_EQ(walk.press(step.key), step.step);
        EXPECT_EQ(walk.current().name, "MESSAGES");
        // The action is compared only after a step that reports one, so the empty text in the
        // first row is not tested.
        if (step.step == MenuWalk::Step::Action) {
            EXPECT_EQ(walk.action(), step.action);
        }
    }

    // An action is no way out; a menu that happens to be named MAIL is still a menu.
    ASSERT_TRUE(parse_menus("[Menu]\nName = MAIN\nKey = R Mail\nKey = L MAIL-LIST\n", "M.INI", menus));
    // With no menu called MAIL in the set, the word is taken as the action and stored in small
    // letters.
    EXPECT_EQ(menu_choice(menus.first(), 'R')->target, "mail");
    // Both keys are actions and neither leads to a logoff, so the menu counts as a dead end.
    EXPECT_FALSE(check_menu_exits(menus, "M.INI"));
    ASSERT_TRUE(parse_menus("[Menu]\nName = MAIN\nKey = R MAIL\nKey = Q logoff\n[Menu]\nName = Mail\nKey = M MAIN\n",
                            "M.INI", menus));
    MenuWalk old_file(menus);
    // The same word now names a menu, and the menu wins over the action. Its section comes after
    // the key that leads to it, so targets may point forward in the file.
    EXPECT_EQ(old_file.press('r'), MenuWalk::Step::Moved);
    EXPECT_EQ(old_file.current().name, "MAIL");

    // post AREA writes in the area of that number; a post without a number is no action.
    ASSERT_TRUE(parse_menus("[Menu]\nName = MAIN\nKey = W POST 1\nKey = X post 32767\nKey = Q logoff\n", "M.INI", menus));
    // Each parse replaces the set, so a new walk is made to start in the new first menu.
    MenuWalk posting(menus);
    EXPECT_EQ(posting.press('w'), MenuWalk::Step::Action);
    // The target is stored in one form, with POST in small letters and the area after a single
    // blank, and post_area can then take the number from it.
    EXPECT_EQ(posting.action(), "post 1");
    EXPECT_EQ(post_area(posting.action()), std::optional<int>(1));
    // 32767 is the highest area accepted; the loop below shows 32768 refused.
    EXPECT_EQ(menu_choice(menus.first(), 'X')->target, "post 32767");
    // The area is part of the target; a level may follow it.
    ASSERT_TRUE(parse_menus("[Menu]\nName = MAIN\nKey = W post  1 20\nKey = Q logoff\n", "M.INI", menus));
    // The two blanks before the area become one, and only the second number is read as the level:
    // "post  1 20" gives "post 1" and level 20.
    EXPECT_EQ(menu_choice(menus.first(), 'W')->target, "post 1");
    EXPECT_EQ(menu_choice(menus.first(), 'W')->level, 20);
    // These are no area, an area that is no number, one above the range and a number with a letter
    // behind it. Each must be refused as an unknown target, not taken as a post with some default
    // area.
    for (const char *key : {"Key = W post", "Key = W post x", "Key = W post 32768", "Key = W post 1x"}) {
        SCOPED_TRACE(key);
        const auto status = parse_menus(std::string("[Menu]\nName = MAIN\n") + key + "\n", "M.INI", menus);
        // The expected words stand in the middle of the message, after the key and its target, so
        // this searches the whole text.
        EXPECT_NE(status.message().find("neither a menu, logoff, mail, mail-list nor post AREA"), std::string::npos)
            << status.message();
    }
}

// A menu line is what the caller reads, in CP437: one written in UTF-8 becomes CP437 (and
// counts its length in characters), one in CP437 stays as it is.
TEST(menus, a_line_in_utf8_or_cp437_is_shown_in_cp437) {
    // Both spellings hold the same text: the accented e is C3 A9 in UTF-8 and 82 in CP437, the
    // double line E2 95 90 and CD. The byte 82 cannot begin a UTF-8 character, so the second line
    // is not valid UTF-8.
    for (const std::string line : {"Caf\xC3\xA9 \xE2\x95\x90 files", "Caf\x82 \xCD files"}) {
        SCOPED_TRACE(line);
        MenuSet menus;
        ASSERT_TRUE(parse_menus("[Menu]\nName = MAIN\nLine = " + line + "\nKey = G logoff\n", "M.INI", menus));
        ASSERT_EQ(menus.first().lines.size(), 1u);
        EXPECT_EQ(menus.first().lines[0], "Caf\x82 \xCD files");
    }
    // 76 characters of two bytes each in UTF-8 are 76 CP437 bytes: not too long.
    std::string long_line;
    // This makes 152 bytes before conversion, twice the limit of 76, so a length counted in UTF-8
    // bytes would refuse the line.
    for (int i = 0; i < 76; ++i)
        long_line += "\xC3\xA9";
    MenuSet menus;
    EXPECT_TRUE(parse_menus("[Menu]\nName = MAIN\nLine = " + long_line + "\nKey = G logoff\n", "M.INI", menus));
}

TEST(menus, targets_and_logoff_match_without_regard_to_case) {
    MenuSet menus;
    ASSERT_TRUE(parse_menus("[Menu]\nName = main\nKey = q LOGOFF\nKey = 2 Other\n[Menu]\nName = OTHER\n"
                            "Key = m Main\n",
                            "M.INI", menus));
    // Menu names are stored in capitals and the word logoff in small letters, however the file
    // writes them. Later comparisons can rely on that.
    EXPECT_EQ(menus.first().name, "MAIN");
    EXPECT_EQ(menu_choice(menus.first(), 'Q')->target, "logoff");
    EXPECT_EQ(menu_choice(menus.first(), '2')->target, "OTHER");
    // The menus keep the order of the file, so OTHER is at index 1.
    EXPECT_EQ(menu_choice(menus.menus[1], 'M')->target, "MAIN");
    // A character without a key gives an empty result, not a default choice.
    EXPECT_FALSE(menu_choice(menus.first(), 'x'));
}

} // namespace
} // namespace pexhost

namespace pexhost {
namespace {

// What a menu screen got: the text, with each colour change as "{XX}".
struct RecordingScreen : CallerTerminal {
    std::string text;
    std::optional<char> next_byte() override { return std::nullopt; }
    void print(std::string_view cp437) override { text += cp437; }
    // The attribute is written as two hex digits, high half first: 0x0E becomes "{0E}". The marks
    // have a fixed length of four characters, which plain_lines relies on.
    void color(uint8_t attribute) override {
        static constexpr char hex[] = "0123456789ABCDEF";
        text += std::string("{") + hex[attribute >> 4] + hex[attribute & 15] + "}";
    }
};

// The text of the screen without its colours, cut into lines (the clear and the prompt apart).
std::vector<std::string> plain_lines(std::string text) {
    std::string plain;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // A mark is known by its braces three places apart. Adding 3 here and 1 in the loop steps
        // over all four characters. Menu text of the same shape, such as "{ab}", would be dropped
        // too, so the test menus must not contain it.
        if (text[at] == '{' && at + 3 < text.size() && text[at + 3] == '}') {
            at += 3;
            continue;
        }
        plain += text[at];
    }
    std::vector<std::string> lines;
    std::size_t begin = plain.starts_with('\f') ? 1 : 0;
    // Only text ended by a newline becomes a line. The prompt has no newline after it and so is
    // left out.
    for (std::size_t end; (end = plain.find('\n', begin)) != std::string::npos; begin = end + 1)
        lines.push_back(plain.substr(begin, end - begin));
    return lines;
}

// The 49-byte second line makes a box of 53 columns: it is drawn framed where it fits, and on
// a narrower terminal without the frame, its lines wrapped at their blanks to the width, so
// that every choice shows whole.
TEST(show_menu, the_box_fits_the_width_the_caller_reports) {
    Menu menu;
    menu.name = "MAIN";
    menu.lines = {"Harbour Light BBS - main menu", "[F] File areas   [M] Messages   [G] Goodbye!!!!!!"};
    // The 51 line characters cover the 49 bytes of the longest line and a blank on each side; the
    // two corners bring the width to 53.
    const std::string top = "\xC9" + std::string(51, '\xCD') + "\xBB";
    const std::string bottom = "\xC8" + std::string(51, '\xCD') + "\xBC";
    // The title has 29 characters, so 20 blanks fill it up to the 49 of the longest line.
    const std::vector<std::string> framed = {top, "\xBA Harbour Light BBS - main menu" + std::string(20, ' ') + " \xBA",
                                             "\xBA [F] File areas   [M] Messages   [G] Goodbye!!!!!! \xBA", bottom};
    // A width of 0 means the terminal did not tell one, and the box is drawn as for 80. At 52 the
    // frame goes, but the 49 characters still fit on one line. At 34 the text up to "[G]" would
    // need 35, so the whole choice moves down. At 20 "[F] File areas   [M]" fits exactly.
    const struct {
        const char *name;
        int columns;
        std::vector<std::string> lines;
    } cases[] = {
        {"width not told", 0, framed},
        {"80 columns", 80, framed},
        {"just wide enough", 53, framed},
        {"one column too narrow",
         52,
         {"Harbour Light BBS - main menu", "[F] File areas   [M] Messages   [G] Goodbye!!!!!!"}},
        {"40 columns", 40, {"Harbour Light BBS - main menu", "[F] File areas   [M] Messages   [G]", "Goodbye!!!!!!"}},
        {"a choice to the next line",
         34,
         {"Harbour Light BBS - main menu", "[F] File areas   [M] Messages", "[G] Goodbye!!!!!!"}},
        {"the title wrapped too",
         20,
         {"Harbour Light BBS -", "main menu", "[F] File areas   [M]", "Messages   [G]", "Goodbye!!!!!!"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RecordingScreen screen;
        show_menu(screen, menu, c.columns);
        EXPECT_EQ(plain_lines(screen.text), c.lines);
        EXPECT_TRUE(screen.text.starts_with("\f"));
        // The colour is set back to 07 before the prompt, so what follows does not take on a
        // colour of the menu.
        EXPECT_TRUE(screen.text.ends_with("{07}Your choice: ")) << screen.text;
        // No line may be wider than the terminal, frame included; 80 stands in for a width not
        // told.
        for (const auto &line : plain_lines(screen.text))
            EXPECT_LE(line.size(), static_cast<std::size_t>(c.columns > 0 ? c.columns : 80)) << line;
    }
    // The letters keep their colour without the frame, on every line they are wrapped to,
    // and the title's pieces keep the title's.
    RecordingScreen narrow;
    show_menu(narrow, menu, 20);
    // Each letter is drawn in 0F between brackets in 0E. At 20 columns [G] falls on a continued
    // line, which shows that the colouring is not limited to the first piece.
    for (const char *letter : {"[{0F}F{0E}]", "[{0F}M{0E}]", "[{0F}G{0E}]"})
        EXPECT_NE(narrow.text.find(letter), std::string::npos) << letter << "\n" << narrow.text;
    // Finding the two words together shows that no colour change falls inside the wrapped piece of
    // the title.
    EXPECT_NE(narrow.text.find("main menu"), std::string::npos) << narrow.text;
    // 0E is the colour around the choices, so it must not stand directly before the title's second
    // piece.
    EXPECT_EQ(narrow.text.find("{0E}main menu"), std::string::npos) << narrow.text;
}

} // namespace
} // namespace pexhost
