// A call on its way from the login to a node. The listener gives each new call a process of
// its own at once, but no node: the login runs in one of the login slots, and only a caller
// who has logged in asks the listener for a node, over a socket pair made for that call. The
// listener answers with a number (0 when every node holds a caller) and the process takes
// that node's lock itself, so the lock, as before, names the process of each live node.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pexhost {

// The listener's answer: the node given (0 for none) and the number of nodes there are.
struct NodeGrant {
    int node = 0;
    int nodes = 0;
};

// In the call's process, once its caller has logged in: asks the listener over link for a
// node and takes that node's lock. label is the number the caller was greeted with, which the
// listener gives when it can. With no listener to answer (it was killed, or stopped), the
// process takes the first node of 1..nodes whose lock is free, label first, as a node of an
// earlier listener would keep it. A wait for the answer ends at once on SIGTERM or SIGINT
// (both unblocked only inside it) and after a few seconds at most: then no node is given.
NodeGrant take_node_after_login(int link, const std::string &system_directory, int label, int nodes);

// In the call's process: tells the listener that its login failed a check or waits out a delay
// after failed logins. True when it was sent.
bool tell_login_suspect(int link);

// What the call's process sent on link, as the listener reads it.
enum class CallMessage {
    NodeRequest, // it logged in and asks for a node
    Suspect,     // its login failed a check or waits out a delay (tell_login_suspect)
    Nothing,     // nothing more to read now
    Closed,      // it closed its end (ended) or sent something unusable
};
// Reads the next message without waiting.
CallMessage read_call_message(int link);
// Sends the answer; the socket pair's buffer is empty, so this never waits.
void send_node_grant(int link, const NodeGrant &grant);

// A login in progress, as the listener chooses which one to end when every slot is taken.
struct LoginInProgress {
    pid_t process = 0;
    std::chrono::steady_clock::time_point since{};
    bool suspect = false; // it failed a check or waits out a delay after failed logins
};

// The login to end to make room for a new call: the oldest suspect one, whatever its age
// (a login that guesses holds a slot a caller who knows the password needs), else the oldest
// of those that have had their slot time by now; nullopt when none is (the new call is then
// turned away).
std::optional<pid_t> login_to_end(const std::vector<LoginInProgress> &logins, std::chrono::steady_clock::time_point now,
                                  std::chrono::seconds slot_time);

} // namespace pexhost
