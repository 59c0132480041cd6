// An inotify watch on one folder, for the listener: it says which of the folder's files
// changed, so that what the listener keeps in memory of them is read again only then. Its
// events are taken when the listener needs to know, never waited for.
#pragma once

#include "pexhost/common/FileDescriptor.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pexhost {

class FolderWatch {
public:
    // Watches folder for the events of mask (inotify's IN_ bits). Not open when the kernel
    // gives no watch (then the users look at their files every time).
    FolderWatch(const std::string &folder, uint32_t mask);

    bool is_open() const { return watch_.is_open(); }
    void close() { watch_.reset(); }
    // The descriptor to poll: readable when an event waits; -1 when not open.
    int descriptor() const { return watch_.get(); }

    // Also watches the folder's file name (a name, not a path) for the events of mask, so
    // that the events of that one file need no watch of everything in the folder. The watch
    // is on the file as it is now: one made anew (the folder's IN_CREATE or IN_MOVED_TO for
    // its name) is watched by calling this again. False when the file is not there or cannot
    // be watched.
    bool watch_file(const std::string &name, uint32_t mask);

    // Takes every event waiting, without waiting; true when concerns(name, mask) held for
    // one of them. The events of a watched file carry its name. An overflowed queue (events
    // lost) counts as concerning: name is empty and mask holds IN_Q_OVERFLOW.
    bool take_events(const std::function<bool(std::string_view name, uint32_t mask)> &concerns);

private:
    FileDescriptor watch_;
    std::string folder_;
    std::map<int, std::string> files_; // the watches of single files: watch -> the file's name
};

} // namespace pexhost
