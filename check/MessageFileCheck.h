// The check of one message file: the file read slot by slot as the module reads it (its
// read capacity and slot count are the module's own), and what the module will then post:
// lines split or left out, '~' that is no macro, and lines the macros can make too long.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "check/SettingsCheck.h"

namespace quenlow_check {

// The longest text each macro letter can insert, by the host's capacities; a known sysop's
// name and the known menu names (null when unknown) set those of S and M.
std::map<char, std::size_t> macro_widths(const std::string *sysop_name, const std::vector<std::string> *menus);

struct MessageFileNote {
    Severity severity = Severity::Warning;
    int line = 0; // a line of the message file; 0 for the key's own line in QUENLOW.INI
    std::string message;
};

struct MessageFileCheck {
    std::string summary;                // what the key's meaning gains: "missing file", "9 lines"; "" when unread
    bool missing = false;               // there is no such file
    std::vector<MessageFileNote> notes; // in the order found
};

// What the module makes of the message file `name`, given by `key` and opened at `path`.
// Reads only.
MessageFileCheck check_message_file(const std::string &key, const std::string &name, const std::string &path,
                                    const std::map<char, std::size_t> &widest);

} // namespace quenlow_check
