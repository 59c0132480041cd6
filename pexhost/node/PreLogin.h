// A call on its way from the login to a node. The listener gives each new call a process of
// its own at once, but no node: the login runs in one of the login slots, and only a caller
// who has logged in asks the listener for a node. Every call's process inherits one channel
// to the listener, made at its start; a call that has something to tell (its login failed a
// check, or it logged in) makes a socket pair of its own then and sends one end over the
// channel with its first message, so a call that never logs in costs the listener no link.
// The listener knows the sender by the process id the kernel puts on the message and takes
// links only from its own calls. It answers with a number (0 when every node holds a caller)
// and the process takes that node's lock itself, so the lock, as before, names the process of
// each live node.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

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

// The channel between the listener and its calls: the listener reads listener_end (it sees
// each sender's process id), every call's process inherits call_end.
Status open_call_channel(FileDescriptor &listener_end, FileDescriptor &call_end);

// The call's side of its way to the listener: the channel, until the call's first message
// has made its own link, then that link.
class ListenerLink {
public:
    explicit ListenerLink(FileDescriptor channel) : channel_(std::move(channel)) {}
    // Sends the message, over the link once there is one; the first makes the link and goes
    // over the channel with its other end. Waits for room until the deadline at most (none:
    // not at all). False when it was not sent (the listener gone, or no room in time).
    bool send(char message, std::optional<std::chrono::steady_clock::time_point> deadline);
    // The link, -1 before the first message went.
    int link() const { return link_.get(); }
    // Closes the channel and the link: the call needs the listener no more.
    void close() {
        channel_.reset();
        link_.reset();
    }

private:
    FileDescriptor channel_;
    FileDescriptor link_;
};

// In the call's process, once its caller has logged in: asks the listener for a node and
// takes that node's lock; then closes its way to the listener. label is the number the caller was greeted with, which the
// listener gives when it can. With no listener to answer (it was killed, or stopped), the
// process takes the first node of 1..nodes whose lock is free, label first, as a node of an
// earlier listener would keep it. A wait for the answer ends at once on SIGTERM or SIGINT
// (both unblocked only inside it) and after a few seconds at most: then no node is given.
NodeGrant take_node_after_login(ListenerLink &listener, const std::string &system_directory, int label, int nodes);

// In the call's process: tells the listener that its login failed a check or waits out a delay
// after failed logins. True when it was sent.
bool tell_login_suspect(ListenerLink &listener);

// What the call's process sent on link, as the listener reads it.
enum class CallMessage {
    NodeRequest, // it logged in and asks for a node
    Suspect,     // its login failed a check or waits out a delay (tell_login_suspect)
    Nothing,     // nothing more to read now
    Closed,      // it closed its end (ended) or sent something unusable
};
// Reads the next message on a call's link without waiting.
CallMessage read_call_message(int link);

// A call's first message, as the listener takes it off the channel: the sending process, the
// message and the link it made. A message that brought no link is Closed; Nothing when none
// waits.
struct ChannelMessage {
    pid_t sender = 0;
    CallMessage message = CallMessage::Nothing;
    FileDescriptor link;
};
ChannelMessage read_channel_message(int channel);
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
