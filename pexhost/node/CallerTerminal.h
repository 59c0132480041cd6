// The caller's terminal as the node's own dialogues (login, menus) use it: CP437 text and
// PC colours out, typed bytes in. The node puts a socket behind it; tests and the fuzzer put
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pexhost/node/Menus.h"
#include "pexhost/telnet/LineEditor.h"

namespace pexhost {

class CallerTerminal {
public:
    virtual ~CallerTerminal() = default;
    // Host text in CP437 (LF for a new line); caller-supplied text must be made harmless
    // before it comes here.
    virtual void print(std::string_view cp437) = 0;
    virtual void color(uint8_t attribute) = 0;
    // The next typed byte (Enter as CR), waiting for it; nullopt once the caller is gone.
    virtual std::optional<char> next_byte() = 0;
};

struct TypedLine {
    std::string text;
    bool had_control = false;
};

// One line typed at a prompt, edited and echoed (or not) as LineEditor does; nullopt when
// the caller went away before Enter.
std::optional<TypedLine> read_line(CallerTerminal &terminal, std::size_t bound,
                                   LineEditor::Echo echo);

// Clears the screen and shows the menu: its lines in a box, then the prompt.
void show_menu(CallerTerminal &terminal, const Menu &menu);

// Where a caller is in the menus, and what each key does to that.
class MenuWalk {
public:
    enum class Step { Nothing, Moved, Logoff };

    explicit MenuWalk(const MenuSet &menus) : menus_(menus), current_(&menus.first()) {}
    const Menu &current() const { return *current_; }
    Step press(char key);

private:
    const MenuSet &menus_;
    const Menu *current_;
};

} // namespace pexhost
