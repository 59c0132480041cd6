// How the user base holds a text: CP437 in memory, as the module and the caller's terminal
// see it, and UTF-8 TEXT in the file, as the sysop's sqlite3 sees it. Shared by the tables
// of the base and its layout upgrades, so that every column is converted the same way.
#pragma once

#include "pexhost/common/SqliteStatement.h"
#include "pexhost/text/CodePage437.h"

#include <string>
#include <string_view>

namespace pexhost {

// A CP437 text bound as the UTF-8 TEXT the base holds.
inline void bind_cp437(sqlite::Statement &statement, int index, std::string_view cp437) {
    statement.bind_text(index, utf8_from_cp437(cp437));
}

// A stored text as CP437. What pexhost wrote comes back byte for byte; a value someone put
// in with another tool is read by the rule for text of unknown encoding.
inline std::string stored_cp437(const sqlite::Statement &row, int column) {
    return cp437_from_either(row.bytes(column));
}

} // namespace pexhost
