// How the tables of the user base find a user by name, so that the users, their keys and
// their passwords all mean the same user by the same name: the name as typed first (a
// look-alike stored before names were keyed by their look keeps that key), then its name key
// (UserName.h).
#pragma once

#include "pexhost/common/AsciiCase.h"
#include "pexhost/common/SqliteStatement.h"
#include "pexhost/users/StoredText.h"
#include "pexhost/users/UserName.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace pexhost {

// The number of the user a name finds, as a subquery over parameters ?1 and ?2 (bind_name).
inline constexpr const char *user_by_name =
    "(SELECT number FROM users WHERE name_key IN (?1, ?2) ORDER BY name_key = ?1 DESC LIMIT 1)";

// Binds ?1 and ?2 of user_by_name. The key of layout 1 (ASCII letters lowered, every other
// byte kept) comes first: a stored name whose name key another user already held when the
// base was upgraded kept that one, and is still found by the name as it was typed.
inline void bind_name(sqlite::Statement &statement, std::string_view name) {
    bind_cp437(statement, 1, ascii_lowered(name));
    bind_cp437(statement, 2, name_key(name));
}

// Whether a stored key is one the base gives the name of user `number`: its name key, or
// for a look-alike kept apart by an upgrade, the key of layout 1 or the name key with " #"
// and the number. Any other key was left by a name changed by hand, and finds the user by
// a name that is no longer theirs.
inline bool name_key_fits(std::string_view key, std::string_view name, int64_t number) {
    const std::string proper = name_key(name);
    return key == proper || key == ascii_lowered(name) || key == proper + " #" + std::to_string(number);
}

inline std::string no_user(std::string_view name) { return "no user named " + std::string(name); }

} // namespace pexhost
