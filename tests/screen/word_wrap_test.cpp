// The word wrap from buffers: one prompt and one menu line broken over a table of widths,
// starting columns and control bytes, each checked for what a caller would see: no line
// longer than the width, no word cut that fits a line, and the text itself unchanged but
// for the breaks.
#include "pexhost/screen/WordWrap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace pexhost {
namespace {

const std::string prompt = "Zo\x89 Nieuw is not known here. Register as a new user? [Y/n] ";
const std::string menu_line = "[F] File areas   [M] Messages   [G] Goodbye";

TEST(wrap_words, breaks_at_blanks_within_the_width) {
    const struct {
        const char *name;
        std::string line;
        std::size_t width, first_column;
        std::vector<std::string> pieces;
    } cases[] = {
        {"no limit", prompt, 0, 0, {prompt}},
        {"wide enough", prompt, 80, 0, {prompt}},
        {"the prompt at 40", prompt, 40, 0, {"Zo\x89 Nieuw is not known here. Register as", "a new user? [Y/n] "}},
        {"the prompt at 20", prompt, 20, 0, {"Zo\x89 Nieuw is not", "known here. Register", "as a new user? [Y/n] "}},
        {"after text on the line", prompt, 40, 30, {"Zo\x89 Nieuw", "is not known here. Register as a new", "user? [Y/n] "}},
        {"no room left at all", "Password: ", 40, 40, {"", "Password: "}},
        {"the menu line at 40", menu_line, 40, 0, {"[F] File areas   [M] Messages   [G]", "Goodbye"}},
        {"the menu line at 34", menu_line, 34, 0, {"[F] File areas   [M] Messages", "[G] Goodbye"}},
        {"the menu line at 12", menu_line, 12, 0, {"[F] File", "areas   [M]", "Messages", "[G] Goodbye"}},
        {"exactly the width", "abc def", 7, 0, {"abc def"}},
        {"a word longer than the width is cut", "Supercalifragilistic ok", 8, 0, {"Supercal", "ifragili", "stic ok"}},
        {"blanks at the end stay", "Your choice:   ", 12, 0, {"Your choice:   "}},
        {"leading blanks stay on the first line", "  indented text", 10, 0, {"  indented", "text"}},
        {"empty", "", 40, 0, {""}},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<std::string> pieces = wrap_words(test.line, test.width, test.first_column);
        EXPECT_EQ(pieces, test.pieces);
    }
}

// Whether word stands in line whole, between blanks or the ends.
bool is_word_of(const std::string &line, const std::string &word) {
    for (std::size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1))
        if ((at == 0 || line[at - 1] == ' ') && (at + word.size() == line.size() || line[at + word.size()] == ' '))
            return true;
    return false;
}

// Over every width from 1 to 80 and every starting column: no piece but a last one of
// trailing blanks runs past the width, a word that fits a line is never cut, and joining
// the pieces with the blanks taken out gives the text back.
TEST(wrap_words, every_width_keeps_the_words_and_the_width) {
    for (const std::string &line : {prompt, menu_line}) {
        for (std::size_t width = 1; width <= 80; ++width) {
            for (std::size_t first = 0; first <= width; first += 7) {
                SCOPED_TRACE(line + " at " + std::to_string(width) + " from " + std::to_string(first));
                const std::vector<std::string> pieces = wrap_words(line, width, first);
                std::string joined;
                for (std::size_t i = 0; i < pieces.size(); ++i) {
                    std::string_view piece = pieces[i];
                    const std::size_t room = i == 0 ? width - first : width;
                    while (!piece.empty() && piece.back() == ' ' && piece.size() > room)
                        piece.remove_suffix(1);
                    EXPECT_LE(piece.size(), room) << pieces[i];
                    joined += pieces[i];
                }
                std::string words;
                for (const char c : line)
                    if (c != ' ')
                        words += c;
                std::erase(joined, ' ');
                EXPECT_EQ(joined, words);
                if (width < 8) // the longest word: from here on none may be cut
                    continue;
                for (const std::string &piece : pieces) {
                    std::size_t at = 0;
                    while ((at = piece.find_first_not_of(' ', at)) != std::string::npos) {
                        const std::size_t end = std::min(piece.find(' ', at), piece.size());
                        const std::string word = piece.substr(at, end - at);
                        EXPECT_TRUE(is_word_of(line, word)) << "cut: " << word;
                        at = end;
                    }
                }
            }
        }
    }
}

TEST(wrap_text, follows_the_cursor_over_control_bytes) {
    const struct {
        const char *name;
        std::string text;
        std::size_t width, column_before;
        std::string out;
        std::size_t column_after;
    } cases[] = {
        {"width not known", prompt, 0, 0, prompt, prompt.size()},
        {"a notice, then the prompt", "Wrong password.\n" + prompt, 40, 5,
         "Wrong password.\nZo\x89 Nieuw is not known here. Register as\na new user? [Y/n] ", 18},
        {"the screen cleared first", "\f" + menu_line + "\n", 40, 33,
         "\f[F] File areas   [M] Messages   [G]\nGoodbye\n", 0},
        {"a carriage return", "abc\rdef", 40, 12, "abc\rdef", 3},
        {"an echoed backspace", "\b \b", 40, 10, "\b \b", 9},
        {"a tab", "a\tb", 40, 0, "a\tb", 9},
        {"an echoed letter at the edge", "y", 40, 40, "\ny", 1},
        {"an echoed blank at the edge", " ", 40, 40, " ", 41},
    };
    for (const auto &test : cases) {
        SCOPED_TRACE(test.name);
        std::size_t column = test.column_before;
        EXPECT_EQ(wrap_text(test.text, test.width, column), test.out);
        EXPECT_EQ(column, test.column_after);
    }
}

} // namespace
} // namespace pexhost
