// The host's configuration, pexhost.ini in the system directory: the system's and the
// sysop's names, the languages, the nodes, the host's files, the message areas and the
// modules to load. It is read with the host's INI parser and checked strictly, because
// every mistake in it would otherwise show up later as a misbehaving session.
//
// The file (section and key names compare without regard to case):
//   [System]      Name, Sysop (both required), Languages (comma-separated, at most 15
//                 characters each, the first is the default), Nodes (1..250),
//                 IdleTimeout (seconds, 0..86400, 0 = none), LogFile, UserBase, MenuFile
//                 (relative to the system directory unless absolute)
//   [Area]        one per message area: Number (0..32767, unique), Name, Base (the JAM
//                 base path without extension; no ".." component), all three required
//   [Module]      one per module, in load order: Name (letters, digits, '_', '-'),
//                 Arguments (split on blanks; double quotes group, "" is an empty argument)
//   [Logins]      at most one: the login protections (LoginSettings.h)
// An unknown section or key, a key given twice in one section, a key outside any section
// and a line the parser cannot read are errors: they are most likely typing mistakes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pexhost/common/Status.h"
#include "pexhost/config/LoginSettings.h"

namespace pexhost {

struct MessageArea {
    int number = 0;
    std::string name;
    std::string base_path;
};

struct ModuleLoad {
    std::string name;
    std::vector<std::string> arguments;
};

struct HostConfig {
    std::string system_name, sysop_name;
    std::vector<std::string> languages;
    std::vector<MessageArea> areas;      // in file order
    std::vector<ModuleLoad> modules;     // in load order
    int nodes = 4;
    int idle_timeout_seconds = 300;
    std::string log_file = "PEXHOST.LOG";
    std::string user_base = "users.db";
    std::string menu_file = "MENUS.INI";
    LoginSettings logins;

    // The area with that number; nullptr if none. Valid as long as `areas` is unchanged.
    const MessageArea *find_area(int number) const;
};

// Parses the text of a pexhost.ini. On success `config` holds the file's settings, with
// the defaults above for what it leaves out; on failure `config` is left as it was and
// the message reads "FILE_NAME:LINE: what is wrong: what was expected". file_name is used
// in messages only.
Status parse_host_config(std::string_view text, const std::string &file_name, HostConfig &config);

// Reads and parses the file at path; messages name the file by `path` as given. A file
// that cannot be read gives "cannot read PATH: REASON".
Status load_host_config(const std::string &path, HostConfig &config);

} // namespace pexhost
