// `pexhost user`: the sysop's commands on the user base (add, set, show, list, remove,
// passwd, and key add|list|remove for the SSH public keys), as a table of the command line. Messages are printed here and nowhere else in
// the room.
#pragma once

#include "pexhost/commandline/CommandLine.h"
#include "pexhost/users/UserStore.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace pexhost {

// Where the user commands find the user base. Asked only once the command line is read, so
// that --help needs none.
struct UserBaseAccess {
    std::string database_path;    // empty: no user base is configured
    std::string default_language; // for `add` without --language
    // The languages a user may be given (pexhost.ini's Languages); empty: any.
    std::vector<std::string> languages;
    int password_input = 0; // where `passwd` reads the password (standard input)
    // How long a name another user left is kept from `add` and a rename (NameHoldDays).
    std::time_t name_hold_seconds = default_name_hold_seconds;
    // What `add` without --level or --expire-level gives (NewUserLevel, NewUserExpireLevel).
    uint16_t new_user_level = 10;
    uint16_t new_user_expiry_level = 0;
    // What a level gives on the system, lines for `show`; empty: show tells the level alone.
    std::function<std::vector<std::string>(int level)> level_rights{};
};
// Fills access for the command; false when it cannot (it has said why on the error stream).
using FindUserBase = std::function<bool(const ParsedCommand &, UserBaseAccess &access)>;

// The `user` group of commands: add NAME [--alias A --city C --phone P --language L
// --level N --expire-level N --reuse-name] | set NAME FIELD=VALUE... [--reuse-name] | show NAME | list [--names] |
// remove NAME | passwd NAME (reads the password from the terminal without echo, twice, or
// one line from standard input when it is not a terminal). Exit status 0 ok, 1 error,
// 2 usage.
CommandSpec user_commands(const FindUserBase &find);

// The same commands on a given user base, args being what follows `pexhost user`; prints to
// out/err. `passwd` reads from password_input: a terminal is asked twice with echo off (the
// prompts go to err), anything else gives one line. New users get default_language (the
// first of pexhost.ini's Languages, as a caller who registers does) when `add` is given no
// --language.
int run_user_command(const std::vector<std::string> &args, const UserBaseAccess &access, std::ostream &out,
                     std::ostream &err);
int run_user_command(const std::vector<std::string> &args, const std::string &database_path,
                     const std::string &default_language, int password_input, std::ostream &out, std::ostream &err);
int run_user_command(const std::vector<std::string> &args, const std::string &database_path, int password_input,
                     std::ostream &out, std::ostream &err);
int run_user_command(const std::vector<std::string> &args, const std::string &database_path, std::ostream &out,
                     std::ostream &err);

} // namespace pexhost
