// The local session's event language, one event a line:
//   menu NAME     the caller moves to the menu NAME
//   type TEXT     the caller types TEXT (escapes \r \n \t \\ and \xHH)
//   key KEY       the sysop presses KEY (alt-h, ctrl-h, f1, enter, 0x2300, ...)
//   mail          the caller opens the message reader on their new mail
//   mail-list     the caller opens the list of all their mail; the reader's keys come
//                 from the `type` events that follow (any other event closes it)
//   post AREA     the caller writes a message in the area of that number; the head and
//                 the text come from the `type` events that follow, the same way
//   drop          the caller's carrier is lost
//   logoff        the caller logs off
// '#' starts a comment; blank lines are ignored. End of input is a logoff.
#pragma once

#include "pexhost/common/Status.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

struct SessionEvent {
    enum class Kind { Menu, Type, Key, Mail, Drop, Logoff };
    Kind kind = Kind::Logoff;
    std::string text; // the menu's name, the typed bytes, or mail / mail-list / post AREA
    uint16_t key = 0; // the BIOS code of a key event
    int line = 0;
};

// One line of the language. A blank or comment line gives no event and success; a bad
// line gives a failure that names the line number and what is wrong.
Status parse_session_line(std::string_view text, int line, std::optional<SessionEvent> &event);

// A whole script: every line checked before any event is returned, so a bad script changes
// nothing.
Status parse_session_script(std::istream &in, std::vector<SessionEvent> &events);

} // namespace pexhost
