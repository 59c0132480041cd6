// The bounds of a new password, checked in one place.
#include "pexhost/users/PasswordRule.h"

#include <string>

namespace pexhost {

Status check_new_password(std::string_view password) {
    if (password.size() < shortest_password)
        return Status::failure("the password is shorter than " + std::to_string(shortest_password) + " characters");
    if (password.size() > longest_password)
        return Status::failure("the password is longer than " + std::to_string(longest_password) +
                               " characters (the login prompt takes no more)");
    return Status::success();
}

} // namespace pexhost
