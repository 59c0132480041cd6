// One caller's call on one node, in a process of its own: the telnet or SSH connection, the login,
// the session with the modules of pexhost.ini, the menus, the sysop's console socket and
// the node's status file. Every way the connection can go (closed, reset, silent, idle, a
// failed write) ends the session as a loss of carrier with its reason.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pexhost/config/HostConfig.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/line/CallerSocket.h"
#include "pexhost/node/PreLogin.h"
#include "pexhost/ssh/HostKeys.h"
#include "pexhost/ssh/SshAlgorithms.h"

namespace pexhost {

struct NodeOptions {
    std::string system_directory; // absolute, ending in '/'; the process's working directory
    HostConfig config;
    MenuSet menus;
    std::vector<std::string> module_directories; // where modules are looked for, in order
    int node = 1;
    std::string peer;        // the caller's address and port, for the log
    std::string address;     // the caller's address alone: what the login protections count
    uid_t console_owner = 0; // the only user whose console the node accepts
    CarrierWatch carrier;
    // An SSH call: the socket speaks SSH with these host keys; the name and password come
    // with the SSH login, and the name `new` gets the dialogue to register.
    bool ssh = false;
    std::vector<HostKey> ssh_keys;
    SshAlgorithms ssh_algorithms; // what the client may choose from, checked at the start
    // Set by the listener: the call holds no node while it logs in (node is then only the
    // number its caller is greeted with, 0 for none) and takes one with this once its caller
    // has logged in. Unset, the process is on node from the start.
    std::function<NodeGrant()> take_node;
    // Set by the listener beside take_node: tells it that this login failed a check or waits
    // out a delay after failed logins, so it is the first to make room when the login slots
    // run short.
    std::function<void()> suspect;
};

// The SSH user name that leads to the login dialogue (and so to registration).
inline constexpr const char *ssh_registration_name = "new";

// Runs the whole call on the connected socket, which it closes. Returns the process's
// exit status: 0 whatever the caller did, 1 when the node could not work (the user base
// cannot be opened, for one).
int run_node(int socket, const NodeOptions &options);

} // namespace pexhost
