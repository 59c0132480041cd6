// The bans kept by the listener: the record's files watched with inotify, and read again
// whole (only the bans that hold) after a write.
#include "pexhost/node/BanWatch.h"

#include "pexhost/guard/LoginRecord.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

namespace pexhost {

namespace {

// The record's own files, whose writes are watched on the files themselves, so that the
// log's lines and the other bases' writes beside them wake nothing.
bool is_record_file(std::string_view name) {
    const std::string_view record = login_record_file;
    return name == record || (name.size() == record.size() + 4 && name.substr(0, record.size()) == record &&
                              name.substr(record.size()) == "-wal");
}

} // namespace

bool changes_the_bans(std::string_view name, uint32_t mask) {
    if ((mask & IN_Q_OVERFLOW) != 0) // events were lost: any of them may have been the record's
        return true;
    // The record itself, whatever befell it; its log only when written into.
    return is_record_file(name) && (name == login_record_file || (mask & IN_MODIFY) != 0);
}

BanWatch::BanWatch(const std::string &system_directory)
    : folder_(system_directory), record_path_(system_directory + login_record_file),
      watch_(system_directory, IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) {
    for (const std::string &name : {std::string(login_record_file), std::string(login_record_file) + "-wal"})
        watch_record_file(name);
}

void BanWatch::watch_record_file(const std::string &name) {
    if (watch_.watch_file(name, IN_MODIFY))
        return;
    stale_ = true;
    if (access((folder_ + name).c_str(), F_OK) == 0)
        watch_.close(); // there but not watched: the record is read at every look-up
}

void BanWatch::take_events() {
    std::vector<std::string> made_anew;
    if (watch_.take_events([&made_anew](std::string_view name, uint32_t mask) {
            if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0 && is_record_file(name))
                made_anew.emplace_back(name);
            return changes_the_bans(name, mask);
        }))
        stale_ = true;
    for (const std::string &name : made_anew) {
        watch_record_file(name);
        // Written before its watch was set, the file may hold a change that no event told of;
        // one made empty (the log of a connection that only reads) holds none.
        struct stat file {};
        if (stat((folder_ + name).c_str(), &file) == 0 && file.st_size > 0)
            stale_ = true;
    }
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
