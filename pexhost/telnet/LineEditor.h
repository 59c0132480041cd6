// The caller's line editing at the node's prompts: printable CP437 bytes up to a bound,
// Backspace and Delete erase, Enter ends the line. It works on single typed bytes and hands
// back what to echo, so login and menus are tested without a socket.
#pragma once

#include <cstddef>
#include <string>

namespace pexhost {

// What a typed byte means to an editor of text: escape sequences (swallowed whole) and Tab
// are nothing, Backspace and Delete erase, CR ends a line, any other byte below 0x20 is a
// control byte, the rest is text. The prompts and the message editor share it, so a key
// means the same in both.
class TypedByteFilter {
public:
    enum class Kind { Ignored, Enter, Erase, Control, Text };
    Kind take(char byte);

private:
    enum class State { Ground, Escape, Sequence };
    State state_ = State::Ground;
};

class LineEditor {
public:
    enum class Echo { Shown, Hidden };

    // bound: the longest line; bytes past it are refused with a bell.
    LineEditor(std::size_t bound, Echo echo);

    // Takes one typed byte (Enter already as CR). Appends to `echo` the CP437 bytes to show
    // the caller (printable characters, "\b \b" for an erase, CR LF for Enter, BEL for a
    // refused byte; nothing of a hidden line's characters). Returns true once Enter ended
    // the line.
    bool feed(char byte, std::string &echo);

    const std::string &line() const { return line_; }
    // A control byte other than the editing keys, Tab and escape sequences (which are
    // ignored) was typed: names must not hold one, and such a line is refused rather than
    // silently cleaned.
    bool had_control() const { return had_control_; }
    bool done() const { return done_; }

private:
    std::size_t bound_;
    Echo echo_;
    TypedByteFilter filter_;
    std::string line_;
    bool had_control_ = false;
    bool done_ = false;
};

} // namespace pexhost
