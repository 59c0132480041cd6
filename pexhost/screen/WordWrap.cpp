// The word wrap: a walk over the line's words, each put on the current piece when it fits
// and on a new one when it does not.
#include "pexhost/screen/WordWrap.h"

namespace pexhost {

std::vector<std::string> wrap_words(std::string_view line, std::size_t width, std::size_t first_column) {
    std::vector<std::string> pieces(1);
    if (width == 0) {
        pieces.back() = line;
        return pieces;
    }
    std::size_t column = first_column;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t word_start = line.find_first_not_of(' ', at);
        const std::string_view blanks = line.substr(
            at, (word_start == std::string_view::npos ? line.size() : word_start) - at);
        if (word_start == std::string_view::npos) {
            pieces.back() += blanks; // blanks at the end: the terminal may wrap them
            break;
        }
        std::size_t word_end = line.find(' ', word_start);
        if (word_end == std::string_view::npos)
            word_end = line.size();
        std::string_view word = line.substr(word_start, word_end - word_start);
        if (column + blanks.size() + word.size() <= width) {
            pieces.back() += blanks;
            pieces.back() += word;
            column += blanks.size() + word.size();
        } else {
            // A new piece, unless this one is empty at the start of a line already.
            if (column > 0) {
                pieces.emplace_back();
                column = 0;
            }
            while (word.size() > width) {
                pieces.back() += word.substr(0, width);
                pieces.emplace_back();
                word.remove_prefix(width);
            }
            pieces.back() += word;
            column = word.size();
        }
        at = word_end;
    }
    return pieces;
}

std::string wrap_text(std::string_view text, std::size_t width, std::size_t &column) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = at;
        while (end < text.size() && !(static_cast<unsigned char>(text[end]) < 0x20 || text[end] == 0x7F))
            ++end;
        if (end > at) {
            const std::vector<std::string> pieces = wrap_words(text.substr(at, end - at), width, column);
            for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
                if (piece > 0) {
                    out += '\n';
                    column = 0;
                }
                out += pieces[piece];
                column += pieces[piece].size();
            }
        }
        if (end == text.size())
            break;
        const char control = text[end];
        out += control;
        if (control == '\n' || control == '\r' || control == '\f')
            column = 0;
        else if (control == '\b')
            column = column > 0 ? column - 1 : 0;
        else if (control == '\t')
            column = (column / 8 + 1) * 8;
        at = end + 1;
    }
    return out;
}

} // namespace pexhost
