// The message editor's keys and screens. Typed bytes go through the prompts' own filter, so
// escape sequences, Tab and control bytes do nothing here either. The editor counts the
// finished lines shown just above the cursor, so that Backspace at the start of a line can
// go up into the line above only when that line is really there on the screen.
#include "pexhost/editor/MessageEditor.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/mail/MailText.h"
#include "pexhost/telnet/LineEditor.h"

#include <algorithm>
#include <cctype>

namespace pexhost {

namespace {

// Runs a caller's message editor and prepares quoted text for it. run takes bytes one at a time
// from the terminal, sorts them with the typed-byte filter and passes them to type, erase or
// enter; enter hands lines that begin with '/' to command. Finished lines collect in lines_ and
// the current one in typing_, within the limits of setup_. rows_shown_ must be kept in step with
// what is printed, because erase trusts it when it moves the cursor up, and gone_, once set, ends
// the loop in run.
constexpr uint8_t help_color = 0x0B;
constexpr uint8_t text_color = 0x07;
constexpr uint8_t notice_color = 0x0E;
constexpr uint8_t number_color = 0x08;

constexpr std::size_t default_columns = 80, default_rows = 24, narrowest_width = 20;
constexpr std::size_t quote_initials_bound = 3;

bool blank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' '; });
}

bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80; }

// A line that quotes already: up to three letters (and a blank before them), then '>'.
bool is_quote(std::string_view line) {
    // At most one blank is skipped: " AB> hi" is a quote, while "ABCD> hi" is not, since the byte
    // after three letters is 'D' and not '>'.
    std::size_t at = line.empty() || line[0] != ' ' ? 0 : 1;
    const std::size_t letters_from = at;
    while (at < line.size() && at - letters_from < quote_initials_bound && is_letter(line[at]))
        ++at;
    return at < line.size() && line[at] == '>';
}

} // namespace

// One column is left free at the right: 80 columns give 79, and so does 0, which stands for the
// default. The 0 is replaced before the subtraction, as the unsigned value would wrap; a single
// column gives 0, which the clamp raises to 20.
std::size_t editor_width(std::size_t columns) {
    return std::clamp<std::size_t>((columns == 0 ? default_columns : columns) - 1, narrowest_width, longest_message_line);
}

MessageEditor::MessageEditor(CallerTerminal &terminal, EditorSetup setup, std::vector<std::string> lines)
    : terminal_(terminal), setup_(std::move(setup)), width_(editor_width(setup_.columns)) {
    if (setup_.rows == 0)
        setup_.rows = default_rows;
    setup_.max_lines = std::max<std::size_t>(setup_.max_lines, 1);
    // Lines handed in are cut to longest_message_line, not to width_, so one may be longer than a
    // line typed here. Loading stops at the first line that breaks a limit and leaves out the
    // rest.
    for (std::string &line : lines) {
        line.resize(std::min(line.size(), longest_message_line));
        if (full() || stored_bytes(0) + line.size() + 1 > setup_.max_bytes)
            break;
        lines_.push_back(std::move(line));
    }
}

std::optional<char> MessageEditor::next() {
    // After the first failed read the terminal is not asked again through here.
    if (gone_)
        return std::nullopt;
    const std::optional<char> byte = terminal_.next_byte();
    if (!byte)
        gone_ = true;
    return byte;
}

// Counts one byte for each line end. With "ab" and an empty line stored and 3 bytes being typed it
// gives (2 + 1) + (0 + 1) + (3 + 1) = 8. A typing of 0 adds nothing, not even a line end.
std::size_t MessageEditor::stored_bytes(std::size_t typing) const {
    std::size_t bytes = typing == 0 ? 0 : typing + 1;
    for (const std::string &line : lines_)
        bytes += line.size() + 1;
    return bytes;
}

void MessageEditor::help() {
    terminal_.color(help_color);
    terminal_.print("Type your message; lines wrap by themselves and Enter ends a paragraph.\n"
                    "Commands, alone on a line: /S save  /A abort  /L list  /C continue\n"
                    "  /E n edit line n  /D n delete line n" +
                    std::string(setup_.quote.empty() ? "" : "  /Q quote the message you answer") +
                    "  /? this help\n"
                    "At most " +
                    std::to_string(setup_.max_lines) + " lines and " + std::to_string(setup_.max_bytes) + " bytes.\n");
    terminal_.color(text_color);
    rows_shown_ = 0;
}

EditorEnd MessageEditor::run() {
    help();
    if (!lines_.empty()) {
        list();
        terminal_.color(notice_color);
        terminal_.print("Go on at line " + std::to_string(lines_.size() + 1) + ".\n");
        terminal_.color(text_color);
        rows_shown_ = 0;
    }
    TypedByteFilter filter;
    while (true) {
        const std::optional<char> byte = next();
        if (!byte)
            break;
        switch (filter.take(*byte)) {
        case TypedByteFilter::Kind::Ignored:
        case TypedByteFilter::Kind::Control: continue;
        case TypedByteFilter::Kind::Erase: erase(); break;
        case TypedByteFilter::Kind::Text: type(*byte); break;
        case TypedByteFilter::Kind::Enter:
            if (const std::optional<EditorEnd> end = enter())
                return *end;
            break;
        }
        // list, edit and ask_abort may find the line gone inside a command; enter then returns no
        // end, and this check leaves the loop.
        if (gone_)
            break;
    }
    // The line being typed is part of the draft; a command half typed is not.
    if (!typing_.empty() && typing_[0] != '/' && !full())
        lines_.push_back(typing_);
    typing_.clear();
    return EditorEnd::LineGone;
}

void MessageEditor::type(char byte) {
    // The first byte decides: a line that begins with '/' may be typed even into a full message,
    // or /S and /D could not be given there.
    const bool command_line = (typing_.empty() ? byte : typing_[0]) == '/';
    if (typing_.empty() && full() && !command_line) {
        if (!told_full_) {
            terminal_.color(notice_color);
            terminal_.print("The message has " + std::to_string(setup_.max_lines) +
                            " lines, as many as it may: /S saves it, /E or /D changes it.\n");
            terminal_.color(text_color);
            told_full_ = true;
            rows_shown_ = 0;
        }
        refuse();
        return;
    }
    terminal_.used_input();
    if (typing_.size() < width_) {
        if (!command_line && stored_bytes(typing_.size() + 1) > setup_.max_bytes)
            return refuse();
        typing_ += byte;
        terminal_.print(std::string(1, byte));
        return;
    }
    // The line is full: the word being typed goes on to the next line.
    std::string finished = typing_, word;
    // With width_ 20, typing_ "the quick brown foxe" and the byte 's', the last blank is at 15:
    // finished is "the quick brown", word is "foxe" and the next line starts as "foxes". A typed
    // blank ends the line as it is and is itself dropped. Without a blank after the first column
    // the word is split, and the byte alone starts the next line.
    if (byte != ' ') {
        const std::size_t last_blank = typing_.rfind(' ');
        if (last_blank != std::string::npos && last_blank > 0) {
            finished = typing_.substr(0, last_blank);
            word = typing_.substr(last_blank + 1);
        }
    }
    const std::string next_line = byte == ' ' ? word : word + byte;
    // Both lines are counted before anything changes, so a refusal leaves typing_ as it was. In
    // the example 15 + 1 and 5 + 1 bytes come on top of the stored ones; an empty next line counts
    // for nothing yet.
    const std::size_t bytes = stored_bytes(0) + finished.size() + 1 + (next_line.empty() ? 0 : next_line.size() + 1);
    if (lines_.size() + (next_line.empty() ? 1 : 2) > setup_.max_lines || bytes > setup_.max_bytes)
        return refuse();
    std::string echo;
    for (std::size_t i = 0; i < word.size(); ++i)
        echo += "\b \b";
    terminal_.print(echo + "\n" + next_line);
    lines_.push_back(std::move(finished));
    typing_ = next_line;
    ++rows_shown_;
}

void MessageEditor::erase() {
    if (!typing_.empty()) {
        typing_.pop_back();
        terminal_.print("\b \b");
        terminal_.used_input();
        return;
    }
    if (lines_.empty())
        return;
    // Back across the line end: the line above is the one being typed again.
    typing_ = std::move(lines_.back());
    lines_.pop_back();
    told_full_ = false;
    if (rows_shown_ > 0) {
        // Cursor up, to the first column, clear to the row's end: the line is drawn anew where it
        // stands, with the cursor behind it. With rows_shown_ at 0 the row above may hold a notice
        // or a listing, so the line is drawn on the cursor's own row instead.
        terminal_.print("\x1b[A\r\x1b[K" + typing_);
        --rows_shown_;
    } else {
        terminal_.print("\r\x1b[K" + typing_);
    }
    terminal_.used_input();
}

std::optional<EditorEnd> MessageEditor::enter() {
    terminal_.used_input();
    std::string line = std::move(typing_);
    typing_.clear();
    if (!line.empty() && line[0] == '/') {
        terminal_.print("\n");
        const Command done = command(line);
        if (done != Command::Text)
            rows_shown_ = 0; // what the command printed stands above the cursor now
        switch (done) {
        case Command::Save: return EditorEnd::Saved;
        case Command::Abort: return EditorEnd::Aborted;
        case Command::GoOn: return std::nullopt;
        case Command::Text: break;
        }
        // A text line such as "/usr/bin" can get here with the message full, because type lets a
        // leading '/' through.
        if (full()) {
            terminal_.color(notice_color);
            terminal_.print("The message is full: that line is not taken.\n");
            terminal_.color(text_color);
            rows_shown_ = 0;
            return std::nullopt;
        }
        lines_.push_back(std::move(line));
        ++rows_shown_;
        return std::nullopt;
    }
    // stored_bytes(0) leaves out the line end of an empty line, but storing one costs a byte,
    // hence the extra 1.
    if (full() || stored_bytes(line.size()) + (line.empty() ? 1 : 0) > setup_.max_bytes) {
        typing_ = std::move(line);
        refuse();
        return std::nullopt;
    }
    terminal_.print("\n");
    lines_.push_back(std::move(line));
    ++rows_shown_;
    return std::nullopt;
}

MessageEditor::Command MessageEditor::command(std::string_view line) {
    if (line.size() < 2)
        return Command::Text;
    const char letter = ascii_upper(line[1]);
    std::string_view argument = line.substr(2);
    while (!argument.empty() && argument.front() == ' ')
        argument.remove_prefix(1);
    while (!argument.empty() && argument.back() == ' ')
        argument.remove_suffix(1);
    const bool digits = std::all_of(argument.begin(), argument.end(),
                                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    // "/usr/bin" is text: a command is a letter (or ?) and at most a number.
    if (!(std::isalpha(static_cast<unsigned char>(letter)) || letter == '?') || !digits ||
        (line.size() > 2 && line[2] != ' ' && !std::isdigit(static_cast<unsigned char>(line[2]))))
        return Command::Text;
    const bool numbered = letter == 'E' || letter == 'D';
    const auto say = [this](const std::string &text) {
        terminal_.color(notice_color);
        terminal_.print(text + "\n");
        terminal_.color(text_color);
    };
    if (std::string_view("SALCEDQ?H").find(letter) == std::string_view::npos) {
        say(std::string("There is no command /") + letter + ": /? shows the commands.");
        return Command::GoOn;
    }
    if (numbered && argument.empty()) {
        say(std::string("/") + letter + " takes the number of a line: /" + letter + " 3");
        return Command::GoOn;
    }
    if (!numbered && !argument.empty()) {
        say(std::string("/") + letter + " takes no number.");
        return Command::GoOn;
    }
    // More digits than any line count has: no such line.
    const std::size_t number = numbered
                                   ? (argument.size() > 9 ? setup_.max_lines + 1 : std::stoul(std::string(argument)))
                                   : 0;
    switch (letter) {
    case 'S':
        // Blank lines at the end are dropped for good, even when this leaves nothing to save and
        // the editor goes on.
        while (!lines_.empty() && blank(lines_.back()))
            lines_.pop_back();
        if (lines_.empty()) {
            say("The message is empty, so there is nothing to save: type some text, or /A to abort.");
            return Command::GoOn;
        }
        return Command::Save;
    case 'A':
        if (ask_abort())
            return Command::Abort;
        // ask_abort gives false for No and for a lost line alike; gone_ tells them apart.
        if (gone_)
            return Command::GoOn;
        say("Not aborted: go on at line " + std::to_string(lines_.size() + 1) + ".");
        return Command::GoOn;
    case 'L': list(); break;
    case 'C': say("Go on at line " + std::to_string(lines_.size() + 1) + "."); break;
    case 'E': edit(number); break;
    case 'D': remove(number); break;
    case 'Q': insert_quote(); break;
    default: help(); break;
    }
    return Command::GoOn;
}

// Line numbers count from one, as list shows them. edit and remove use number - 1 as an index only
// after this has said yes, so 0 and a number past the end go no further.
bool MessageEditor::check_line(std::size_t number) {
    if (number >= 1 && number <= lines_.size())
        return true;
    terminal_.color(notice_color);
    terminal_.print("There is no line " + std::to_string(number) + ": the message has " +
                    std::to_string(lines_.size()) + (lines_.size() == 1 ? " line.\n" : " lines.\n"));
    terminal_.color(text_color);
    return false;
}

void MessageEditor::list() {
    std::size_t on_page = 0;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        // With 24 rows the prompt comes once 22 lines are out, before the 23rd. With 2 rows or
        // fewer it comes before each line.
        if (on_page + 2 >= setup_.rows) {
            terminal_.color(notice_color);
            const std::string prompt = "-- More: any key goes on, Q stops --";
            terminal_.print(prompt);
            const std::optional<char> pressed = next();
            terminal_.print("\r" + std::string(prompt.size(), ' ') + "\r");
            terminal_.color(text_color);
            if (!pressed || ascii_upper(*pressed) == 'Q')
                break;
            on_page = 0;
        }
        std::string number = std::to_string(i + 1);
        number.insert(0, number.size() < 3 ? 3 - number.size() : 0, ' ');
        terminal_.color(number_color);
        terminal_.print(number + ": ");
        terminal_.color(text_color);
        terminal_.print(lines_[i] + "\n");
        ++on_page;
    }
    rows_shown_ = 0;
}

void MessageEditor::edit(std::size_t number) {
    if (!check_line(number))
        return;
    terminal_.color(notice_color);
    terminal_.print("Line " + std::to_string(number) + " is:\n");
    terminal_.color(text_color);
    terminal_.print(lines_[number - 1] + "\n");
    terminal_.color(notice_color);
    terminal_.print("Type it anew (Enter alone keeps it):\n");
    terminal_.color(text_color);
    const std::optional<TypedLine> typed = read_line(terminal_, width_, LineEditor::Echo::Shown);
    if (!typed) {
        // read_line is given the terminal itself and does not go through next, so gone_ must be
        // set here for run to stop.
        gone_ = true;
        return;
    }
    terminal_.color(notice_color);
    // An empty answer means keep. Otherwise the new total is checked before the line is replaced,
    // and its line end stays counted: with 100 bytes stored, a line of 10 replaced by one of 15
    // gives 100 - 10 + 15 = 105.
    if (typed->text.empty()) {
        terminal_.print("Line " + std::to_string(number) + " is kept as it was.\n");
    } else if (stored_bytes(0) - lines_[number - 1].size() + typed->text.size() > setup_.max_bytes) {
        terminal_.print("That is too long for the " + std::to_string(setup_.max_bytes) + " bytes of a message: line " +
                        std::to_string(number) + " is kept as it was.\n");
    } else {
        lines_[number - 1] = typed->text;
        terminal_.print("Line " + std::to_string(number) + " is changed.\n");
    }
    terminal_.color(text_color);
}

void MessageEditor::remove(std::size_t number) {
    if (!check_line(number))
        return;
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(number - 1));
    told_full_ = false;
    terminal_.color(notice_color);
    terminal_.print("Line " + std::to_string(number) + " is deleted.\n");
    terminal_.color(text_color);
}

void MessageEditor::insert_quote() {
    terminal_.color(notice_color);
    if (setup_.quote.empty()) {
        terminal_.print("There is nothing to quote: this message answers none.\n");
        terminal_.color(text_color);
        return;
    }
    std::size_t taken = 0;
    // Stops at the first line that does not fit, so what is taken is an unbroken start of the
    // quote.
    for (const std::string &line : setup_.quote) {
        if (full() || stored_bytes(0) + line.size() + 1 > setup_.max_bytes)
            break;
        lines_.push_back(line.substr(0, std::min(line.size(), width_)));
        ++taken;
    }
    terminal_.color(text_color);
    for (std::size_t i = lines_.size() - taken; i < lines_.size(); ++i)
        terminal_.print(lines_[i] + "\n");
    terminal_.color(notice_color);
    if (taken < setup_.quote.size())
        terminal_.print(std::to_string(setup_.quote.size() - taken) + " of the " + std::to_string(setup_.quote.size()) +
                        " quoted lines did not fit the message.\n");
    terminal_.color(text_color);
    // The quote just shown is the text above the cursor.
    rows_shown_ = taken == setup_.quote.size() ? taken : 0;
}

bool MessageEditor::ask_abort() {
    terminal_.color(notice_color);
    terminal_.print("Abort this message? [Y/N] ");
    while (true) {
        const std::optional<char> key = next();
        if (!key)
            return false;
        const char answer = ascii_upper(*key);
        // Enter counts as No, so a stray one does not throw the message away. Other keys are
        // dropped and the question stays open.
        if (answer == 'Y' || answer == 'N' || answer == '\r') {
            terminal_.used_input();
            terminal_.print(std::string(answer == 'Y' ? "Yes" : "No") + "\n");
            terminal_.color(text_color);
            return answer == 'Y';
        }
    }
}

// "Big Bad Old Wolf" gives "BBO". A word that begins with no letter gives nothing, since
// word_start falls after its first byte: "3rd Node" gives "N".
std::string quote_initials(std::string_view name) {
    std::string initials;
    bool word_start = true;
    for (const char c : name) {
        if (c == ' ') {
            word_start = true;
            continue;
        }
        if (word_start && is_letter(c) && initials.size() < quote_initials_bound)
            initials += c;
        word_start = false;
    }
    return initials;
}

std::vector<std::string> quoted_lines(std::string_view from, std::string_view text, std::size_t width) {
    // At most 1 + 3 + 2 = 6 bytes, and of the form is_quote accepts, so a line quoted here gets no
    // second prefix when it is quoted again.
    const std::string prefix = " " + quote_initials(from) + "> ";
    std::vector<std::string> quoted;
    // text_lines keeps each line below the width it is given.
    for (const std::string &line : text_lines(text, width + 1)) {
        if (blank(line) || is_quote(line)) {
            quoted.push_back(blank(line) ? std::string() : line);
            continue;
        }
        // With width 79 and the prefix " BBO> " the limit passed is 80 - 6 = 74, so a part has at
        // most 73 bytes and the quoted line at most 79. width must not be smaller than the prefix,
        // as the subtraction is unsigned.
        for (const std::string &part : text_lines(line, width + 1 - prefix.size()))
            quoted.push_back(prefix + part);
    }
    while (!quoted.empty() && quoted.back().empty())
        quoted.pop_back();
    return quoted;
}

} // namespace pexhost
