// The one rule a new password obeys, wherever it is chosen: at a caller's registration,
// with `pexhost user passwd` and in the user base itself. Its bounds are the node's: the
// longest password is the longest the login prompt takes whole, so that every password
// that can be set can also be typed.
#pragma once

#include <cstddef>
#include <string_view>

#include "pexhost/common/Status.h"

namespace pexhost {

constexpr std::size_t shortest_password = 6;
constexpr std::size_t longest_password = 64;

// Success for 6 to 64 bytes; otherwise the message says which bound was missed ("the
// password is shorter than 6 characters").
Status check_new_password(std::string_view password);

} // namespace pexhost
