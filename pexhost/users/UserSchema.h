// The layout of the user base: the tables a new base is made with and the steps that bring a
// base of any older layout to the current one. The layout's number is the database's
// user_version; each step is one function that moves a base one layout on, run in order
// inside the opening transaction, so a base is upgraded whole or not at all.
#pragma once

#include <string>

struct sqlite3;

namespace pexhost {

// The layout this pexhost writes. A base of a higher number is refused when it is opened.
constexpr int user_base_layout = 9;

// Brings a base of layout found (0 for a new, empty file) to user_base_layout, inside the
// caller's open write transaction. On failure, failed says which step could not be made
// ("cannot upgrade the user table to UTF-8 text") and the connection holds SQLite's error;
// the caller rolls back, leaving the base as it was.
bool upgrade_user_base(sqlite3 *database, int found, std::string &failed);

} // namespace pexhost
