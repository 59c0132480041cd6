// What the login protections count a caller by. One site holds a whole IPv6 network (a /64
// at the least), and its addresses are as many as it likes: counted one by one, they would
// let one caller guess, register and dodge a ban from each. IPv4 addresses count alone.
#pragma once

#include <string>
#include <string_view>

namespace pexhost {

// The key of address (as the log shows it, without the port) for the throttle, the bans and
// the registration limit: an IPv6 address becomes its network of prefix_length bits, written
// "2001:db8:1:2::/64" (prefix_length 128 keeps the address itself); an IPv4 address, also one
// mapped into IPv6, is kept as its IPv4 text; anything else is kept as it is.
std::string counted_address(std::string_view address, int prefix_length);

} // namespace pexhost
