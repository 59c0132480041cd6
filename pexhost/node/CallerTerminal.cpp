// Prompts and menu screens on the caller's terminal. The menu is drawn with the PC's box
// characters and colours; the renderer behind the terminal turns them into what the
// caller's terminal understands.
#include "pexhost/node/CallerTerminal.h"

#include <algorithm>

namespace pexhost {

namespace {
constexpr uint8_t frame_color = 0x0B;  // bright cyan
constexpr uint8_t title_color = 0x0F;  // bright white
constexpr uint8_t text_color = 0x0E;   // yellow
constexpr uint8_t letter_color = 0x0F; // the [X] of a choice
constexpr uint8_t prompt_color = 0x07;
} // namespace

std::optional<TypedLine> read_line(CallerTerminal &terminal, std::size_t bound,
                                   LineEditor::Echo echo_mode) {
    LineEditor editor(bound, echo_mode);
    std::string echo;
    while (true) {
        const std::optional<char> byte = terminal.next_byte();
        if (!byte)
            return std::nullopt;
        const bool done = editor.feed(*byte, echo);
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

void show_menu(CallerTerminal &terminal, const Menu &menu) {
    std::size_t width = 0;
    for (const auto &line : menu.lines)
        width = std::max(width, line.size());
    const std::string rule(width + 2, '\xCD'); // ═
    terminal.print("\f");
    terminal.color(frame_color);
    terminal.print("\xC9" + rule + "\xBB\n"); // ╔ ╗
    for (std::size_t i = 0; i < menu.lines.size(); ++i) {
        const std::string &line = menu.lines[i];
        terminal.color(frame_color);
        terminal.print("\xBA "); // ║
        if (i == 0) {
            terminal.color(title_color);
            terminal.print(line);
        } else {
            // "[F]" shows in the letter's colour, the rest in the text colour.
            std::size_t at = 0;
            while (at < line.size()) {
                const std::size_t open = line.find('[', at);
                if (open == std::string::npos || open + 2 >= line.size() || line[open + 2] != ']') {
                    terminal.color(text_color);
                    terminal.print(line.substr(at));
                    break;
                }
                terminal.color(text_color);
                terminal.print(line.substr(at, open - at + 1));
                terminal.color(letter_color);
                terminal.print(line.substr(open + 1, 1));
                terminal.color(text_color);
                terminal.print("]");
                at = open + 3;
            }
        }
        terminal.color(frame_color);
        terminal.print(std::string(width - line.size() + 1, ' ') + "\xBA\n");
    }
    terminal.print("\xC8" + rule + "\xBC\n"); // ╚ ╝
    terminal.color(prompt_color);
    terminal.print("Your choice: ");
}

MenuWalk::Step MenuWalk::press(char key) {
    const std::optional<MenuKey> choice = menu_choice(*current_, key);
    if (!choice)
        return Step::Nothing;
    if (choice->target == "logoff")
        return Step::Logoff;
    const Menu *next = menus_.find(choice->target);
    if (next == nullptr) // cannot happen for a parsed set; staying put is the safe answer
        return Step::Nothing;
    current_ = next;
    return Step::Moved;
}

} // namespace pexhost
