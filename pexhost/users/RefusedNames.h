// The list of refused names (TRASHCAN.CTL in the system directory): one name a line, added
// to by modules when a caller misbehaves, read by the host before it lets a caller in.
#pragma once

#include <string>
#include <string_view>

#include "pexhost/common/Status.h"

namespace pexhost {

// The name key (UserName.h) of the name a line of the list refuses, the line taken without
// its LF; empty for a line that refuses nobody (blank, or only bytes that show as blanks).
// A line is CP437 as the modules write it, or UTF-8 as a sysop's editor may (valid UTF-8
// with a byte above 0x7F is taken as UTF-8); a UTF-8 byte-order mark before it is ignored.
// The login check and every tool that reads or rewrites the list match lines through this.
std::string refused_key(std::string_view line);

// Whether the name (CP437) is on the list of refused names: a line of the file with the same
// key as the name: "John  Caller" is refused when John Caller is. A missing file refuses
// nobody. A file that is there but cannot be read refuses everybody: the host cannot tell who
// is on it, and letting a refused caller in is the worse mistake.
bool is_refused_name(const std::string &trashcan_path, std::string_view name);

// The same test, with a file that is there but cannot be read reported as a failure (the
// message names the file and the reason); a missing file gives success and refused false.
Status find_refused_name(const std::string &trashcan_path, std::string_view name, bool &refused);

} // namespace pexhost
