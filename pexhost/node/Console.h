// `pexhost console NODE`: the sysop's view of a node. It attaches to the node's socket in
// the private node folder, shows the caller's screen as it is drawn and sends the sysop's
// keys as PC BIOS codes (two bytes each, low byte first). Ctrl-] detaches.
#pragma once

#include <ostream>
#include <string>

namespace pexhost {

// Attaches to node `node` of the system directory. Keys come from input (put in raw mode
// while attached when it is a terminal); when input ends, the keys read are sent and the
// console waits for the node to close. Returns the exit status: 0 after detaching or when
// the node ended, 1 when the node cannot be reached.
int run_console(const std::string &system_directory, int node, int input, int output,
                std::ostream &err);

// The table of `pexhost nodes`: every node 1..nodes, free or busy with the caller, the
// menu and since when.
void print_nodes(const std::string &system_directory, int nodes, std::ostream &out);

} // namespace pexhost
