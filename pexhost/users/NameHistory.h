// The names a user has had and since when the name they hold now is theirs, as the user
// base keeps them: what decides whose mail a message to a name is. Times are UTC seconds
// since 1970; 0 is "from before the base kept the time".
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace pexhost {

// A name the user left by a rename: theirs from since until until.
struct FormerName {
    std::string name; // CP437
    std::time_t since = 0, until = 0;
};

struct NameHistory {
    std::time_t named_since = 0;          // when the present name became theirs
    std::vector<FormerName> former_names; // oldest first
};

} // namespace pexhost
