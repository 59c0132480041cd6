// Names as the host compares them: a caller's name is its letters and the single blanks
// between its words, whatever else was typed. Two names that look alike on a caller's
// screen (a run of blanks for one, a 0xFF or a control byte that shows as a blank or as
// nothing) are the same name, in the user base and on the list of refused names alike.
#pragma once

#include <string>
#include <string_view>

#include "pexhost/common/Status.h"

namespace pexhost {

// A byte that shows as a blank or as nothing on a caller's screen: the blank, 0xFF (the
// no-break blank of code page 437) and the control bytes 0x00-0x1F and 0x7F.
constexpr bool shows_as_blank(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F || byte == 0xFF;
}

// The name as typed, made plain: leading and trailing blanks dropped, each inner run of
// blanks one blank. Other bytes are kept (tidy_name("  Sam   Sysop ") is "Sam Sysop").
std::string tidy_name(std::string_view typed);

// What two names are compared by: every byte that shows as a blank counts as a blank,
// leading and trailing ones are dropped, inner runs count as one, and ASCII letters are
// lowered. "Sam  Sysop", "SAM SYSOP" and "Sam\xFFSysop" all have the key "sam sysop".
std::string name_key(std::string_view name);

// The name that starts the registration of a new user at the login, over telnet and SSH
// alike: `new`, in any case. No user may be given it.
inline constexpr std::string_view registration_name = "new";
bool is_registration_name(std::string_view name);

// The rules a new name obeys on top of the stored record's (at most 35 bytes): not empty,
// no leading, trailing or doubled blank, and no byte that shows as a blank or as nothing
// other than the single blank, and not the registration name. The message says what is wrong, e.g. "name has a byte that
// shows as a blank (0xFF) at position 4".
Status check_new_name(std::string_view name);

} // namespace pexhost
