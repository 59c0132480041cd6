// `pexhost console NODE`: the sysop's view of a node. It attaches to the node's socket in
// the private node folder, shows the caller's screen as it is drawn and sends the sysop's
// keys as PC BIOS codes (two bytes each, low byte first). Ctrl-] detaches.
#pragma once

#include "pexhost/node/NodeStatus.h"

#include <ostream>
#include <string>

#include "pexhost/common/Status.h"

namespace pexhost {

// Attaches to node `node` of the system directory. Keys come from input (put in raw mode
// while attached when it is a terminal); when input ends, the keys read are sent and the
// console waits for the node to close. Returns the exit status: 0 after detaching or when
// the node ended, 1 when the node cannot be reached.
int run_console(const std::string &system_directory, int node, int input, int output, std::ostream &err);

// The table of `pexhost nodes`, from what is live: every node of the running listener, and
// any node still on line from an earlier one, free or busy with the caller, the menu and
// since when; then which listener runs. A failure when the node folder or its locks cannot
// be looked at (a node is never said to be free when that cannot be seen).
Status print_nodes(const std::string &system_directory, std::ostream &out);

// One busy node's row of that table at the time now: the caller (or "(starting)" while the
// file is not the live node process's: described false), the menu, since when, the time on
// and the idle time (H:MM:SS), the way in and the caller's address.
std::string busy_node_row(const NodeStatus &status, bool described, std::time_t now);

} // namespace pexhost
