// The edits a sysop makes to a caller's record while the caller is on line, with
// `pexhost user set` or with sqlite3 behind the host's back, and what the record holds after
// the caller drops carrier in FILES: every edit the module did not itself change holds. The
// local session's fault tests and the telnet node's tests run the same table.
#pragma once

#include "tests/support/RunProgram.h"

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The city an edit moves the caller to.
inline const std::string edited_city = "Haarlem";

struct SysopEdit {
    const char *what;
    // `pexhost user set NAME ...` when sql is empty, else sqlite3 with that statement on the
    // record numbered 1.
    std::vector<std::string> assignments;
    std::string sql;
    // The record after the drop: under the new name of a rename, in edited_city when moved
    // there (else where it was), with these levels (the module lowers the level to the
    // expiry level it finds).
    bool renamed, moved;
    uint16_t level, expiry_level;
};

// The edits of a caller expected at expiry level 5; a rename names the caller renamed_to.
inline std::vector<SysopEdit> sysop_edits(const std::string &renamed_to) {
    std::string key = renamed_to;
    for (char &c : key)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return {
        {"pexhost user set: a new city and expiry level", {"city=" + edited_city, "expire-level=10"}, "", false, true, 10, 10},
        {"pexhost user set: a ban", {"level=0", "expire-level=0"}, "", false, false, 0, 0},
        {"pexhost user set: a rename", {"name=" + renamed_to}, "", true, false, 5, 5},
        {"sqlite3: a new city and expiry level",
         {},
         "UPDATE users SET city = '" + edited_city + "', expiry_level = 10 WHERE number = 1",
         false,
         true,
         10,
         10},
        {"sqlite3: a ban", {}, "UPDATE users SET level = 0, expiry_level = 0 WHERE number = 1", false, false, 0, 0},
        {"sqlite3: a rename",
         {},
         "UPDATE users SET name = '" + renamed_to + "', name_key = '" + key + "' WHERE number = 1",
         true,
         false,
         5,
         5},
    };
}

// Makes the edit of name's record in the system directory with the pexhost program given.
inline ProgramRun make_sysop_edit(const SysopEdit &edit, const std::string &pexhost, const std::string &system,
                                  const std::string &name) {
    if (!edit.sql.empty())
        return run_program("/usr/bin/sqlite3", {system + "/users.db", edit.sql});
    std::vector<std::string> arguments{"user", "set", "--sysdir", system, name};
    arguments.insert(arguments.end(), edit.assignments.begin(), edit.assignments.end());
    return run_program(pexhost, arguments);
}

} // namespace test_support
