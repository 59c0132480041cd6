// pexhost: the bulletin-board host that runs PEX modules on a system directory. This file
// only dispatches to the commands.
#include "pexhost/cli/Commands.h"

#include <sys/stat.h>

#include <cstring>
#include <iostream>

namespace {

constexpr const char *usage = R"(pexhost: a bulletin-board host for PEX modules

Usage:
  pexhost session [--sysdir DIR] --user NAME [--menu MENU] [--dry-run] [--script FILE]
                  [--load MODULE [ARGS...]]     one caller's session, events from a script
  pexhost demo [--into DIR]                     a demo system and two sessions, explained
  pexhost user add|set|show|list|remove|passwd  the user base
  pexhost msgs AREA [N]                         list an area's messages, or show one
  pexhost serve [--listen ADDR:PORT] [--nodes N] the telnet node (default 127.0.0.1:2323)
  pexhost console NODE                          watch a node and press the sysop's keys
  pexhost nodes                                 list the nodes: free or busy, caller, menu
  pexhost ssh fingerprints                      the SSH host keys' fingerprints, to publish

Every command takes --sysdir DIR (default: $PEXHOST_SYSDIR, else the current directory)
and --help.
)";

} // namespace

int main(int argc, char **argv) {
    // What pexhost creates (the log, TRASHCAN.CTL, the user base, the message bases, the
    // node folder) is for its user and group only: a stranger who could open one could
    // also lock it.
    umask(027);
    if (argc < 2) {
        std::cerr << usage;
        return 2;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << usage;
        return 0;
    }
    if (command == "session")
        return pexhost::session_command(args);
    if (command == "msgs")
        return pexhost::messages_command(args);
    if (command == "user")
        return pexhost::users_command(args);
    if (command == "demo")
        return pexhost::demo_command(args);
    if (command == "serve")
        return pexhost::serve_command(args);
    if (command == "console")
        return pexhost::console_command(args);
    if (command == "nodes")
        return pexhost::nodes_command(args);
    if (command == "ssh")
        return pexhost::ssh_command(args);
    std::cerr << "pexhost: unknown command '" << command << "'\n\n" << usage;
    return 2;
}
