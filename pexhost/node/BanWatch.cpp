// The bans kept by the listener: the record's files watched with inotify, and read again
// whole (only the bans that hold) after a change.
#include "pexhost/node/BanWatch.h"

#include "pexhost/guard/LoginRecord.h"

#include <sys/inotify.h>
#include <unistd.h>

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

BanWatch::BanWatch(std::string system_directory) : record_path_(system_directory + login_record_file) {
    watch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch_.is_open() && inotify_add_watch(watch_.get(), system_directory.c_str(),
                                              IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) < 0)
        watch_.reset();
}

bool BanWatch::record_changed() {
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    ssize_t length = 0;
    while ((length = read(watch_.get(), buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (changes_the_bans(event->len > 0 ? std::string_view(event->name) : std::string_view(), event->mask))
                changed = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return changed;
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
    if (!watch_.is_open() || record_changed())
        stale_ = true;
    if (stale_)
        read_bans(now);
    const auto found = bans_.find(address);
    return found != bans_.end() && ban_holds(found->second, now);
}

} // namespace pexhost
