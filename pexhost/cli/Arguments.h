// The lookups every command needs once its command line is read: the system directory,
// and where pexhost's own files are (beside the program in a build tree, under its
// prefix once installed).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pexhost {

// The system directory named by --sysdir, or $PEXHOST_SYSDIR, or the current directory:
// made absolute, ending in '/'. Empty when it is not a directory (error says why).
// Run as root on a system directory that another user owns, the process first becomes that
// user (become_directory_owner), so that nothing it writes there is root's; when it cannot,
// the result is empty too.
std::string resolve_system_directory(const std::optional<std::string> &given, std::string &error);

// As root (effective uid 0) on a directory whose owner is not root: takes the owner's uid,
// the owner's primary group from the password database (the directory's group when the owner
// has no entry there) and the owner's supplementary groups, for good. Otherwise changes
// nothing. False, with error saying why and what to do, when the change did not hold.
bool become_directory_owner(const std::string &directory, std::string &error);

// The directory holding the running pexhost program.
std::string program_directory();

// Where modules are looked for after the system directory: beside the program (a build
// tree), then the installed module directory (PREFIX/lib/pexhost, found from the program's
// own place, so that the prefix can move).
std::vector<std::string> default_module_directories();

// The installed data directory (PREFIX/share/pexhost): the demo and the example system.
std::string installed_data_directory();

} // namespace pexhost
