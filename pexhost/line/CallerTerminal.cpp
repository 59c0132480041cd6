// Prompts on the caller's terminal.
#include "pexhost/line/CallerTerminal.h"

#include <algorithm>

namespace pexhost {

std::optional<TypedLine> read_line(CallerTerminal &terminal, std::size_t bound, LineEditor::Echo echo_mode) {
    LineEditor editor(bound, echo_mode);
    std::string echo;
    while (true) {
        const std::optional<char> byte = terminal.next_byte();
        if (!byte)
            return std::nullopt;
        const std::size_t length = editor.line().size();
        const bool done = editor.feed(*byte, echo);
        if (done || editor.line().size() != length)
            terminal.used_input();
        if (!echo.empty()) {
            // The terminal's renderer makes LF a new line; the editor's CR LF would be two.
            std::erase(echo, '\r');
            terminal.print(echo);
            echo.clear();
        }
        if (done)
            return TypedLine{editor.line(), editor.had_control()};
    }
}

} // namespace pexhost
