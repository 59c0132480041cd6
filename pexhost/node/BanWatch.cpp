// The bans kept by the listener: the record's files watched with inotify, and read again
// whole (only the bans that hold) after a write.
#include "pexhost/node/BanWatch.h"

#include "pexhost/guard/LoginRecord.h"

#include <sys/inotify.h>

#include <chrono>
#include <memory>

namespace pexhost {

bool changes_the_bans(std::string_view name, uint32_t mask) {
    const std::string_view record = login_record_file;
    if ((mask & IN_Q_OVERFLOW) != 0) // events were lost: any of them may have been the record's
        return true;
    if (name == record)
        return true;
    return name.size() == record.size() + 4 && name.substr(0, record.size()) == record &&
           name.substr(record.size()) == "-wal" && (mask & IN_MODIFY) != 0;
}

BanWatch::BanWatch(const std::string &system_directory)
    : record_path_(system_directory + login_record_file),
      watch_(system_directory, IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) {}

void BanWatch::take_events() {
    if (watch_.take_events(changes_the_bans))
        stale_ = true;
}

void BanWatch::read_bans(Moment now) {
    std::unique_ptr<LoginRecord> record;
    std::map<std::string, Moment> read;
    // Opened for this one read and closed before any fork (an SQLite connection must not
    // cross one); it never waits for a writer.
    if (LoginRecord::open(record_path_, std::chrono::milliseconds(0), record).ok() && record->bans(now, read).ok()) {
        bans_ = std::move(read);
        stale_ = false;
    }
}

bool BanWatch::is_banned(const std::string &address, Moment now) {
    if (!watch_.is_open())
        stale_ = true;
    if (stale_)
        read_bans(now);
    const auto found = bans_.find(address);
    return found != bans_.end() && ban_holds(found->second, now);
}

} // namespace pexhost
