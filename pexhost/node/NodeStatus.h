// What each node of a running system is doing, for `pexhost nodes`: one small file per busy
// node in the system directory's private node folder (NODES/, mode 0700, beside the
// console sockets), replaced whole on every change so a reader never sees half of one.
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "pexhost/common/Status.h"

namespace pexhost {

// The folder of the node files and console sockets, relative to the system directory.
inline constexpr const char *node_folder = "NODES";

// Makes the node folder (mode 0700) in the system directory, or checks the one there: it
// must be a directory owned by this user; its mode is set to 0700.
Status prepare_node_folder(const std::string &system_directory);

struct NodeStatus {
    int node = 0;
    pid_t process = 0;
    std::string caller; // empty while the caller is logging in
    std::string menu;
    std::time_t since = 0; // when the caller connected
    std::string address;   // where the caller calls from
    std::string way_in;    // "telnet" or "SSH"
    std::time_t heard = 0; // when the caller last typed; 0 while they have not
};

// NODES/NODEn.STATUS and NODES/NODEn.SOCK in the system directory.
std::string node_status_path(const std::string &system_directory, int node);
std::string console_socket_path(const std::string &system_directory, int node);

Status write_node_status(const std::string &system_directory, const NodeStatus &status);
void remove_node_status(const std::string &system_directory, int node);

// A node's status file for as long as a call holds the node: written by publish() and on
// every change after that, removed when it goes, on every way the call ends, when it was
// ever written. A call that logs in before it takes a node publishes only once it has one.
// A file that cannot be written is said on problems, and the call goes on without it.
class NodeStatusFile {
public:
    NodeStatusFile(std::string system_directory, NodeStatus status, std::ostream &problems);
    ~NodeStatusFile();
    NodeStatusFile(const NodeStatusFile &) = delete;
    NodeStatusFile &operator=(const NodeStatusFile &) = delete;

    void publish();
    // The node taken after the login; not yet written.
    void set_node(int node) { status_.node = node; }
    // Who is on the node and where, written at once.
    void set(std::string caller, std::string menu);
    // The caller typed: written when the second has changed since, once the file is there.
    void heard(std::time_t now);
    const NodeStatus &status() const { return status_; }

private:
    std::string system_directory_;
    NodeStatus status_;
    std::ostream &problems_;
    bool published_ = false;
};

// The status of every node 1..nodes: busy ones as written, free ones with process 0. A
// file left by a node process that no longer runs counts as free.
std::vector<NodeStatus> read_node_statuses(const std::string &system_directory, int nodes);

} // namespace pexhost
