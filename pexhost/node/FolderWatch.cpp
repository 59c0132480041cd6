// The folder watch over inotify: the events read in blocks, each given to the caller's test.
#include "pexhost/node/FolderWatch.h"

#include <sys/inotify.h>
#include <climits>
#include <unistd.h>

namespace pexhost {

FolderWatch::FolderWatch(const std::string &folder, uint32_t mask) : folder_(folder) {
    if (!folder_.empty() && folder_.back() != '/')
        folder_ += '/';
    watch_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch_.is_open() && inotify_add_watch(watch_.get(), folder.c_str(), mask) < 0)
        watch_.reset();
}

bool FolderWatch::watch_file(const std::string &name, uint32_t mask) {
    if (!watch_.is_open())
        return false;
    const int watch = inotify_add_watch(watch_.get(), (folder_ + name).c_str(), mask);
    if (watch < 0)
        return false;
    files_[watch] = name;
    return true;
}

bool FolderWatch::take_events(const std::function<bool(std::string_view name, uint32_t mask)> &concerns) {
    alignas(inotify_event) char events[16384];
    bool concerned = false;
    ssize_t length = 0;
    while (watch_.is_open() && (length = read(watch_.get(), events, sizeof events)) > 0) {
        for (ssize_t at = 0; at < length;) {
            const auto *event = reinterpret_cast<const inotify_event *>(events + at);
            std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
            const auto file = files_.find(event->wd);
            if (file != files_.end())
                name = file->second;
            if ((event->mask & IN_Q_OVERFLOW) != 0 || concerns(name, event->mask))
                concerned = true;
            if (file != files_.end() && (event->mask & IN_IGNORED) != 0) // the file is gone, and its watch with it
                files_.erase(file);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // A block that was not full took the last event there was.
        if (static_cast<std::size_t>(length) + sizeof(inotify_event) + NAME_MAX + 1 <= sizeof events)
            break;
    }
    return concerned;
}

} // namespace pexhost
