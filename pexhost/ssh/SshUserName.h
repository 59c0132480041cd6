// The SSH user name as the user base keeps names. An SSH client sends the name as the
// caller's own terminal wrote it, UTF-8 on today's systems, while the names the callers and
// modules see are CP437: the name is converted here, at the edge.
#pragma once

#include <string>
#include <string_view>

namespace pexhost {

// A name in UTF-8 whose every character has a CP437 byte becomes those bytes; any other
// name (plain ASCII, or bytes that are not UTF-8 and so already a code page's) is kept as
// it came. A UTF-8 character without a CP437 byte becomes '?', which no user name matches.
std::string ssh_user_name_cp437(std::string_view name);

} // namespace pexhost
