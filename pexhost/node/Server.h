// `pexhost serve`: the listener of the telnet node (and of SSH callers, who share its nodes). It gives each caller a free node number
// and a process of its own (fork, so every session has its own copy of every module's
// data), turns callers away when all nodes are busy, and on SIGTERM or SIGINT stops taking
// calls and has every node log its caller off normally, those of an earlier listener still
// on line too. SIGHUP reads pexhost.ini and the menus again.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace pexhost {

struct ServeOptions {
    std::string system_directory; // absolute, ending in '/'
    std::string address = "127.0.0.1";
    int port = 2323;                             // 0: any free port (the one taken is printed)
    int nodes = 0;                               // 0: Nodes of pexhost.ini
    std::vector<std::string> module_directories; // searched after the system directory
    // SSH callers: "ADDR:PORT" as --ssh-listen gives it; empty, [SSH] Listen of pexhost.ini
    // (and SSH is off when that is empty too).
    std::string ssh_listen;
};

// Splits "ADDR:PORT" or "[V6ADDR]:PORT" (or ":PORT", keeping the address); false when it is
// not one of those or the port is not 0..65535.
bool parse_listen_address(const std::string &text, std::string &address, int &port);

// Runs until SIGTERM or SIGINT. Prints "listening on ADDR:PORT with N nodes" on out once
// the socket is ready (and, with SSH, "SSH on ADDR:PORT" and each host key's fingerprint); errors go to err. Returns the exit status: 0 after a clean stop, 1
// when it could not start (a set-up it refuses included: see ServeSettings.h).
int run_server(const ServeOptions &options, std::ostream &out, std::ostream &err);

} // namespace pexhost
