// Tests of the macro expansion: every letter in both cases with its form and width, the
// forms at their limits, '~' before anything else, and values longer than a line.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "module/message/ExpandMacros.h"
#include "tests/module/ModuleFixture.h"

namespace {

using module_macros = ModuleFixture;

// One line to expand, with the host values it depends on. The cases use designated initializers,
// which must follow the order of these fields, so a new field has to be placed with that in mind.
struct MacroCase {
    const char* name;
    std::string line;
    std::string expected;
    std::uint16_t level = 5;
    std::int32_t valueB = 9600;
    // Stored in the order that ~E prints: {7, 3, 97} gives 07/03/97, while ~A swaps the first two
    // and gives 03/07/97.
    std::array<unsigned char, 3> date{7, 3, 97};
    std::array<unsigned char, 3> time{9, 5, 0};
    std::string sysop = "Sysop Sam";
};

// Numbers in dates and times are padded to two digits but never cut, so a byte of 100 takes three
// places. The bytes must be read as unsigned, or 200 would print as a negative number. A tilde
// that starts no macro is copied together with the byte after it, which is why "x~~N" stays as it
// is: the second tilde is already used up when N is reached.
TEST_F(module_macros, table_of_lines_and_their_expansions) {
    const MacroCase cases[] = {
        {.name = "every letter",
         .line = "~N|~F|~H|~C|~Y|~L|~X|~B|~E|~A|~T|~S|~M",
         .expected = "JOHN SMITH|JOHN|Johnny|Springfield|555-1234|5|20|9600|07/03/97|03/07/97|09:05:00|Sysop Sam|Main"},
        {.name = "every letter in lower case",
         .line = "~n|~f|~h|~c|~y|~l|~x|~b|~e|~a|~t|~s|~m",
         .expected = "JOHN SMITH|JOHN|Johnny|Springfield|555-1234|5|20|9600|07/03/97|03/07/97|09:05:00|Sysop Sam|Main"},
        {.name = "no macro, newline kept", .line = "Hello there\n", .expected = "Hello there\n"},
        {.name = "empty line", .line = "", .expected = ""},
        {.name = "in a sentence", .line = "Dear ~n,", .expected = "Dear JOHN SMITH,"},
        {.name = "side by side", .line = "~N~L", .expected = "JOHN SMITH5"},
        {.name = "letter after a macro stays", .line = "~Nx", .expected = "JOHN SMITHx"},
        {.name = "L at its largest", .line = "~L", .expected = "65535", .level = 65535},
        {.name = "L zero", .line = "~L", .expected = "0", .level = 0},
        {.name = "B negative", .line = "~B", .expected = "-2", .valueB = -2},
        {.name = "B at its extremes", .line = "~B ~b", .expected = "-2147483648 -2147483648", .valueB = INT32_MIN},
        {.name = "date both ways", .line = "~E ~a", .expected = "01/02/97 02/01/97", .date = {1, 2, 97}},
        {.name = "midnight", .line = "~T", .expected = "00:00:00", .time = {0, 0, 0}},
        {.name = "a byte of 100 widens", .line = "~E", .expected = "100/12/05", .date = {100, 12, 5}},
        {.name = "bytes of 128 and more stay unsigned",
         .line = "~E ~A ~T",
         .expected = "200/255/128 255/200/128 255:00:128",
         .date = {200, 255, 128},
         .time = {255, 0, 128}},
        {.name = "79 characters without macro", .line = std::string(79, 'w'), .expected = std::string(79, 'w')},
        {.name = "a value of 70 characters is kept whole",
         .line = "[~S]",
         .expected = "[" + std::string(70, 's') + "]",
         .sysop = std::string(70, 's')},
        {.name = "a line that grows past 79",
         .line = std::string(26, '.') + "~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N~N\n",
         .expected = std::string(26, '.') +
                     [] {
                         // The line holds 26 dots, 26 macros of two bytes and a newline, 79 bytes
                         // in all, the most that one slot of the message file takes. Each macro
                         // grows to ten characters, so the result is 26 + 260 + 1 = 287 bytes.
                         std::string names;
                         for (int copy = 0; copy < 26; ++copy)
                             names += "JOHN SMITH";
                         return names;
                     }() +
                     "\n"},
        {.name = "tilde before an unknown letter", .line = "a~Zb", .expected = "a~Zb"},
        {.name = "tilde before a digit and a blank", .line = "~1 ~ x", .expected = "~1 ~ x"},
        {.name = "two tildes", .line = "x~~N", .expected = "x~~N"},
        {.name = "tilde before the newline", .line = "line~\n", .expected = "line~\n"},
        {.name = "tilde at the end", .line = "end~", .expected = "end~"},
        {.name = "tilde alone", .line = "~", .expected = "~"},
    };
    for (const MacroCase& c : cases) {
        // There is no reset between cases, so every host value is set again here; one left out
        // would carry over from the case before.
        SCOPED_TRACE(c.name);
        host.setUserText(PEX_USER_NAME, PEX_USER_NAME_SIZE, "JOHN SMITH");
        host.setUserText(PEX_USER_ALIAS, PEX_USER_ALIAS_SIZE, "Johnny");
        host.setUserText(PEX_USER_PHONE, PEX_USER_PHONE_SIZE, "555-1234");
        host.setUserText(PEX_USER_CITY, PEX_USER_CITY_SIZE, "Springfield");
        host.setUserWord(PEX_USER_LEVEL, c.level);
        // Differs from the default level of 5, so that ~X and ~L cannot be mistaken for each
        // other.
        host.setUserWord(PEX_USER_EXPIRY_LEVEL, 20);
        host.setValueB(c.valueB);
        host.date = c.date;
        host.time = c.time;
        host.setSysopName(c.sysop);
        host.setMenuName("Main");
        host.setTextF("JOHN");

        // The expansion returns its own text of whatever length is needed, so the expected string
        // can be far longer than the line.
        const HeapText expanded = ExpandMacros(c.line);
        EXPECT_TRUE(expanded.complete());
        EXPECT_EQ(expanded.view(), c.expected);
    }
    EXPECT_TRUE(host.calls.empty()) << "expansion calls no service";
}

// MacroLetters is what the settings check counts as a macro; it must be exactly the letters
// the expansion acts on. Every host text is set, so every macro gives something other than
// its two bytes.
TEST_F(module_macros, macro_letters_are_exactly_the_letters_expanded) {
    host.setUserText(PEX_USER_NAME, PEX_USER_NAME_SIZE, "JOHN SMITH");
    host.setUserText(PEX_USER_ALIAS, PEX_USER_ALIAS_SIZE, "Johnny");
    host.setUserText(PEX_USER_PHONE, PEX_USER_PHONE_SIZE, "555-1234");
    host.setUserText(PEX_USER_CITY, PEX_USER_CITY_SIZE, "Springfield");
    host.setSysopName("Sysop Sam");
    host.setMenuName("Main");
    host.setTextF("JOHN");
    // Goes through every byte value except NUL, so that an unlisted byte which the expansion acts
    // on is found as surely as a listed one which it ignores.
    for (int byte = 1; byte < 256; ++byte) {
        const char letter = static_cast<char>(byte);
        // Folds only a to z by hand. std::toupper depends on the locale, and passing it a negative
        // char is undefined, which bytes from 128 up would be where char is signed.
        const char upper = letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
        const std::string line = std::string("~") + letter;
        SCOPED_TRACE(line);
        const bool listed = MacroLetters.find(upper) != std::string_view::npos;
        // Compares two truths, so it fails in both directions: for a listed letter that comes back
        // unchanged and for an unlisted one that is replaced.
        EXPECT_EQ(ExpandMacros(line).view() != line, listed);
    }
}

} // namespace
