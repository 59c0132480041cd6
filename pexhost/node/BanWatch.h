// The listener's copy of the bans of the record of failed logins, kept in memory between the
// record's changes so that an accept reads no database. An inotify watch on the record and
// its write-ahead log (and on the system directory for those two made, removed or replaced)
// says when the record was written (a node banning an address, the sysop lifting a ban with
// sqlite3); the listener polls it with its sockets and takes its events before the call that
// woke it, so a change made before a call arrives holds for that call.
#pragma once

#include "pexhost/guard/LoginThrottle.h"
#include "pexhost/node/FolderWatch.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace pexhost {

class BanWatch {
public:
    // system_directory ends in '/'. Without inotify (no watch could be set), every look-up
    // reads the record, as a listener without the copy would.
    explicit BanWatch(const std::string &system_directory);

    // Takes the watch's events, without waiting: after a write into the record the copy is
    // read again at the next look-up.
    void take_events();
    // Readable when events wait (polled after the listening sockets, so that an event that
    // came before a call is seen in the same wake); -1 without inotify.
    int descriptor() const { return watch_.descriptor(); }

    // Whether the address is banned now. A record that another process is writing at this
    // moment keeps the copy as it was and is read again at the next look-up; the node asks
    // again before any password check.
    bool is_banned(const std::string &address, Moment now);

private:
    void read_bans(Moment now);
    void watch_record_file(const std::string &name);

    std::string folder_;
    std::string record_path_;
    FolderWatch watch_;
    bool stale_ = true;
    std::map<std::string, Moment> bans_;
};

// Whether an inotify event (its mask, and the name of the file in the system directory) may
// be a change of the bans: logins.db itself written, made, replaced or removed, or a write
// into its write-ahead log. The log made empty or removed by a connection that only read,
// and the log's index (logins.db-shm), which every connection writes, are no change.
bool changes_the_bans(std::string_view name, uint32_t mask);

} // namespace pexhost
