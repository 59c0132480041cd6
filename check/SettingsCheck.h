// The settings check: what the module will make of QUENLOW.INI and its message files in
// one system directory, key by key, with a warning wherever the module will do something
// other than what the file seems to ask for. Every text of a report is UTF-8 and safe to
// show on a terminal: bytes taken from the sysop's files are shown as their CP437 glyphs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quenlow_check {

enum class Severity { Warning, Information };

struct Finding {
    Severity severity = Severity::Warning;
    std::string subject; // the key or file concerned; "" for the system as a whole
    std::string file;    // the file `line` is in (QUENLOW.INI or a message file); "" when none
    int line = 0;        // 1-based; 0 when the finding concerns no line
    std::string message; // one sentence or two: what the module does, and why that matters
};

// One read of the module's start-up, in its order.
struct KeyRow {
    std::string key;          // as the module names it
    int capacity = 0;         // bytes the module reads it with, terminator included
    bool in_file = false;     // QUENLOW.INI has an entry for it
    int line = 0;             // that entry's line; 0 when not in the file
    std::string file_value;   // the value as written (after the reader's trimming)
    std::string module_value; // what the module holds: the text, the area number, 1 or 0
    std::string meaning;      // "on", "off", "area 1 (Local sysop mail)", ...
    bool warned = false;      // a warning concerns this key
};

enum class FileState { Present, Missing, Unreadable };

struct CheckReport {
    std::string system_directory;   // as the module's host gives it, ending in '/'
    std::string configuration_path; // exactly where the module looks for QUENLOW.INI
    FileState state = FileState::Present;
    std::vector<KeyRow> rows;      // the module's 40 reads; empty unless Present
    std::vector<Finding> findings; // warnings and information, in the order found
    std::string minimal_file;      // a working QUENLOW.INI, given when the file is missing

    std::size_t warning_count() const;
    // 0 nothing to warn about, 1 warnings, 2 QUENLOW.INI missing or unreadable.
    int exit_status() const;
};

// Checks the system directory at `directory` (a trailing '/' is added when missing): its
// QUENLOW.INI through the module's own loader, the message files it names, pexhost.ini's
// areas, the languages of the users in the user base and the names of the menu file.
// Reads only; nothing in the directory is created or changed.
CheckReport check_system_directory(const std::string &directory);

} // namespace quenlow_check
