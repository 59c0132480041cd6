// `pexhost session`: one caller's session on this machine, driven by a script of events
// from a file or an input stream, with the caller's screen on an output stream. It runs in
// the process that calls it, working in the system directory only while the call lasts.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace pexhost {

struct LocalSessionOptions {
    std::string system_directory; // absolute, ending in '/'
    std::string user;
    std::string menu = "MAIN";
    bool dry_run = false;
    std::string script;       // empty: the input stream
    bool interactive = false; // the input stream is a terminal: read a line at a time
    bool load_given = false;  // --load replaces the modules of pexhost.ini
    std::string load_module;
    std::vector<std::string> load_arguments;
    // Searched in this order after the system directory: the command line puts the
    // directory of the pexhost program first, then each --modules DIR.
    std::vector<std::string> module_directories;
    int node = 1;
    std::string color = "auto";    // auto, always, never
    std::string encoding = "utf8"; // utf8 or cp437
    bool trace = false;            // say each event and how the session ended, on err
};

// Returns the exit status: 0 the session ran (whatever its end), 1 an error, 2 a bad
// script, 3 the caller's name is refused.
// input is read when options.script is empty. While the call lasts the process works in the
// system directory (or the dry run's copy of it), as the modules expect; it goes back after.
int run_local_session(const LocalSessionOptions &options, std::istream &input, std::ostream &out, std::ostream &err);

} // namespace pexhost
