// pexhost: the bulletin-board host that runs PEX modules on a system directory. This file
// holds the table of commands; each command is in a file of its own.
#include "pexhost/cli/Commands.h"

#include <sys/stat.h>

namespace {

constexpr const char *description =
    R"(A bulletin-board host for PEX modules: runs them in local sessions and for telnet and SSH callers,
on a system directory (pexhost.ini, the user base, the message bases, the log).
Exit status: 0 done, 1 an error (said on standard error), 2 a wrong command line.
)";

} // namespace

int main(int argc, char **argv) {
    // What pexhost creates (the log, TRASHCAN.CTL, the user base, the message bases, the
    // node folder) is for its user and group only: a stranger who could open one could
    // also lock it.
    umask(027);
    using namespace pexhost;
    const CommandSpec program{"pexhost",
                              "",
                              "",
                              description,
                              {},
                              {},
                              {
                                  session_command(),
                                  demo_command(),
                                  user_command(),
                                  messages_command(),
                                  serve_command(),
                                  console_command(),
                                  nodes_command(),
                                  refusals_command(),
                                  ssh_command(),
                                  levels_command(),
                              }};
    return run_command_line(program, argc, argv);
}
