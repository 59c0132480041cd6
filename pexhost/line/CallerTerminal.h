// The caller's terminal as the host's own screens use it (the login, the menus, the mail
// reader, its notices): CP437 text and PC colours out, typed bytes in. The node's line, a
// local session's script, the SSH login's banners and the tests' buffers are behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pexhost/telnet/LineEditor.h"

namespace pexhost {

// Host text in CP437 (LF for a new line) and colours out; caller-supplied text must be made
// harmless before it comes here.
class CallerTerminal {
public:
    virtual ~CallerTerminal() = default;
    virtual void print(std::string_view cp437) = 0;
    virtual void color(uint8_t attribute) = 0;
    // The next typed byte (Enter as CR), waiting for it; nullopt once the caller is gone (or
    // the terminal has no keyboard behind it).
    virtual std::optional<char> next_byte() = 0;
    // The byte last taken did something (it changed a line, ended it, answered a question):
    // the idle clock starts again. Bytes that did nothing are not reported.
    virtual void used_input() {}
};

struct TypedLine {
    std::string text;
    bool had_control = false;
};

// One line typed at a prompt, edited and echoed (or not) as LineEditor does; nullopt when
// the caller went away before Enter.
std::optional<TypedLine> read_line(CallerTerminal &terminal, std::size_t bound, LineEditor::Echo echo);

} // namespace pexhost
