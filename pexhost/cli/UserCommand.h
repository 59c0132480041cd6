// `pexhost user`: the sysop's commands on the user base (add, set, show, list, remove,
// passwd, and key add|list|remove for the SSH public keys). Messages are printed here and nowhere else in the room.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pexhost {

// args are what follows `pexhost user`: add NAME [--alias A --city C --phone P
// --language L --level N --expire-level N] | set NAME FIELD=VALUE... | show NAME | list |
// remove NAME | passwd NAME (reads the password from the terminal without echo, twice, or
// one line from standard input when it is not a terminal) | key add NAME FILE | key list
// NAME | key remove NAME FINGERPRINT | --help. Prints to out/err;
// returns the exit status (0 ok, 1 error, 2 usage).
int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     std::ostream &out, std::ostream &err);

// Whether the words ask for help only: `help`, `--help` or `-h` as the command, or `--help`
// or `-h` anywhere before a `--`. Such a command prints the usage and changes nothing. A
// `--` right before the NAME lets the NAME begin with '-'.
bool asks_for_help(const std::vector<std::string> &args);

// The same, with `passwd` reading from the given descriptor instead of standard input: a
// terminal is asked twice with echo off (the prompts go to err), anything else gives one
// line.
int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     int password_input, std::ostream &out, std::ostream &err);

// The same on a system whose new users get default_language (the first of pexhost.ini's
// Languages, as a caller who registers does) when `add` is given no --language.
int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     const std::string &default_language, int password_input, std::ostream &out,
                     std::ostream &err);

} // namespace pexhost
