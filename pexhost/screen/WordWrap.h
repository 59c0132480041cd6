// Host text made to fit a narrow terminal: one line broken at its blanks into lines of at
// most a width, so that no word is cut by the terminal's own wrap. The menus wrap their
// lines with it and the node's terminal its prompts and notices, so the two agree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// The line (CP437, one byte a column, no line ends in it) broken into pieces of at most
// width columns, the first starting at column first_column of the screen. A break takes
// the place of the blanks before the word that no longer fits; a word longer than width is
// cut at the width. Blanks are never a reason to break: those at the end stay on the last
// piece, as typed. The first piece is empty when even its first word no longer fits after
// first_column (the text then starts on a new line). A width of 0 means no limit.
std::vector<std::string> wrap_words(std::string_view line, std::size_t width, std::size_t first_column = 0);

// Text on its way to a terminal of width columns (0: not known, and nothing is changed),
// whose cursor is at column: each run of text between control bytes wrapped by wrap_words,
// its breaks written as LF. column follows the text: LF, CR and FF take it to 0, BS back
// one, TAB to the next multiple of 8; other control bytes do not move it.
std::string wrap_text(std::string_view text, std::size_t width, std::size_t &column);

} // namespace pexhost
