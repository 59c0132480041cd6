// The caller's message editor: a line editor in CP437 on the caller's terminal, with word
// wrap as one types, Backspace back across a wrap, and slash commands at the start of a
// line (save, abort, list, continue, edit, delete, quote, help). It takes typed bytes and
// prints, nothing else, so it runs the same over telnet, SSH, a local script and buffers.
#pragma once

#include "pexhost/line/CallerTerminal.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// The longest line the editor makes: the 80 columns of a caller's screen less the last,
// where terminals wrap by themselves.
inline constexpr std::size_t longest_message_line = 79;

// The width the editor wraps lines at for a terminal of that many columns (0: not known):
// the columns less one, at most 79, at least 20.
std::size_t editor_width(std::size_t columns);

struct EditorSetup {
    std::size_t columns = 0; // the terminal's width; 0: not known (80)
    std::size_t rows = 0;    // its height, for paging the list; 0: 24
    std::size_t max_lines = 200;
    std::size_t max_bytes = 16000;  // the text as stored: each line and the CR after it
    std::vector<std::string> quote; // what /Q puts in (a reply's quoted original); empty: nothing to quote
};

// How the editor ended. LineGone: the caller's line went while writing (or their keys ran
// out); lines() is then the draft, the line being typed included.
enum class EditorEnd { Saved, Aborted, LineGone };

class MessageEditor {
public:
    // lines: the text to go on with (a draft), kept as far as the limits take it.
    MessageEditor(CallerTerminal &terminal, EditorSetup setup, std::vector<std::string> lines = {});

    // Shows the short help and takes keys until the caller saves, aborts or is gone. A save
    // of a text with nothing but blanks in it is refused (an empty message is not posted).
    EditorEnd run();

    // The text: saved, without its trailing empty lines; or the draft.
    const std::vector<std::string> &lines() const { return lines_; }
    // The width lines are wrapped at (editor_width).
    std::size_t width() const { return width_; }

private:
    void help();
    // Takes one typed text byte into the line being typed (wrapping it when full).
    void type(char byte);
    void erase();
    // The line being typed ended with Enter: how the editor ends, when the line was a
    // command that ends it.
    std::optional<EditorEnd> enter();
    // Text: the line is no command. GoOn: it was one, and the caller goes on writing.
    enum class Command { Text, GoOn, Save, Abort };
    // Runs the line when it is a command.
    Command command(std::string_view line);
    void list();
    void edit(std::size_t number);
    void remove(std::size_t number);
    void insert_quote();
    bool ask_abort();
    // The stored size of the text were the line being typed `typing` long.
    std::size_t stored_bytes(std::size_t typing) const;
    bool full() const { return lines_.size() >= setup_.max_lines; }
    void refuse() { terminal_.print("\a"); }
    std::optional<char> next();
    // "No line N: ..." unless number is a line of the text.
    bool check_line(std::size_t number);

    CallerTerminal &terminal_;
    EditorSetup setup_;
    std::size_t width_;
    std::vector<std::string> lines_; // the finished lines
    std::string typing_;             // the line being typed
    std::size_t rows_shown_ = 0;     // finished lines shown in order just above the cursor
    bool gone_ = false;
    bool told_full_ = false;
};

// The original's text as a reply quotes it: each line of what readers show (kludge and
// SEEN-BY lines left out, control bytes as '.') behind the initials of its writer,
// " JC> " for John Caller, the way FidoNet and JAM readers quote; a line that is a quote
// already keeps its own initials, and an empty line stays empty. Each line fits `width`.
std::vector<std::string> quoted_lines(std::string_view from, std::string_view text, std::size_t width);

// The initials of a name as a quote shows them: the first letter of each word, at most
// three, "JC" for "John Caller"; "" for a name without letters.
std::string quote_initials(std::string_view name);

} // namespace pexhost
