// Which listener and which node processes are live, told by locks rather than by files
// they leave behind. The listener holds a record lock on NODES/SERVE.LOCK, which names its
// process and its number of nodes; each node process holds one on NODES/NODEn.LOCK for its
// whole life. A lock goes with its process however that ends (kill -9 included), and
// F_GETLK names the holder, so a listener started after a crash finds the nodes still on
// line and `pexhost nodes` shows what is live.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>

#include "pexhost/common/Status.h"
#include "pexhost/node/FolderWatch.h"

namespace pexhost {

// NODES/NODEn.LOCK in the system directory.
std::string node_lock_path(const std::string &system_directory, int node);

// In the node process, first thing: takes the lock on its number. The descriptor stays
// open (and the lock held) until the process ends; a failure means another process holds
// the number.
Status hold_node_lock(const std::string &system_directory, int node);

// In a call's process once its caller has logged in: takes one of the user's places on line,
// a lock on NODES/USERn-k.LOCK for k from 1 to allowed, held (the descriptor open) for the
// rest of the process, like a node's. on_line is true, and nothing is taken, when every place
// is held by other calls of the same user; allowed 0 means no limit and takes nothing. Being
// locks, the places go with their processes however these end, and two logins at one moment
// cannot both take the last one.
Status hold_user_place(const std::string &system_directory, uint32_t user_number, int allowed, bool &on_line);

// The process holding the node's lock: nullopt when the node is free; a failure when the
// lock file is there but cannot be looked at.
Status find_node_holder(const std::string &system_directory, int node, std::optional<pid_t> &holder);

// Every live node with a lock file in the node folder: number -> process. A failure when
// the folder cannot be read (then nothing can be said about any node).
Status find_live_nodes(const std::string &system_directory, std::map<int, pid_t> &live);

// The listener's lock. Taking it fails when another listener holds it; the file then says
// which. The lock is held while the descriptor stays open.
Status hold_listener_lock(const std::string &system_directory, int nodes, int &descriptor);
// Writes the number of nodes into the held lock file again (after a reload).
void note_listener_nodes(int descriptor, int nodes);

struct ListenerInfo {
    pid_t process = 0;
    int nodes = 0;
};

// The running listener, or nullopt when none holds the lock.
Status find_listener(const std::string &system_directory, std::optional<ListenerInfo> &listener);

// The listener's view of node processes it did not start: those of an earlier listener
// (killed, or crashed) still on line, and any other holder of a node's lock. Their
// numbers are never given out, they count against the number of nodes, and the signals
// the listener sends its own nodes reach them too.
class EarlierNodes {
public:
    using Log = std::function<void(int node, const std::string &text)>;
    EarlierNodes(const std::string &system_directory, Log log);

    // Looks through the node folder at the start; each node found is logged.
    Status find();
    // Forgets those whose process has ended. The locks are looked at again only after a
    // node's lock file was opened or closed since the last look (the watch's events, taken
    // by take_events; without a watch, every time), so that an accept costs no look at
    // every number.
    void refresh();
    // Takes the events of the watch on the node folder, without waiting.
    void take_events();
    // Whether the number may be given: no process holds its lock (one that does is
    // remembered from then on). A number found free stays known as free until the node
    // folder changes (refresh). A lock taken in the moment between a look and the watch's
    // next event is found by the call's own process, which then takes another number.
    bool free(int node);
    std::size_t size() const { return live_.size(); }
    void signal_all(int signal) const;
    // SIGKILL to each, which is then forgotten.
    void kill_all();
    // In a call's process: the listener's watch is not its own.
    void close_watch() { watch_.close(); }

private:
    void adopt(int node, pid_t process);

    const std::string &system_directory_;
    Log log_;
    std::map<int, pid_t> live_; // node -> process
    FolderWatch watch_;         // the node folder's lock files opened and closed
    bool folder_changed_ = true;
    std::set<int> known_free_;
};

} // namespace pexhost
