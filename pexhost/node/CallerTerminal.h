// The caller's terminal as the node's own dialogues (login, menus) use it: CP437 text and
// PC colours out, typed bytes in. The node puts a socket behind it; tests and the fuzzer put
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pexhost/menus/Menus.h"
#include "pexhost/telnet/LineEditor.h"

namespace pexhost {

// Host text in CP437 (LF for a new line) and colours out, as a menu screen takes them;
// caller-supplied text must be made harmless before it comes here.
class CallerTerminal : public MenuScreen {
public:
    // The next typed byte (Enter as CR), waiting for it; nullopt once the caller is gone.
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
std::optional<TypedLine> read_line(CallerTerminal &terminal, std::size_t bound,
                                   LineEditor::Echo echo);

} // namespace pexhost
