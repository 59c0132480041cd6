// An inotify watch on one folder, for the listener: it says which of the folder's files
// changed, so that what the listener keeps in memory of them is read again only then. Its
// events are taken when the listener needs to know, never waited for.
#pragma once

#include "pexhost/common/FileDescriptor.h"

#include <cstdint>
#include <functional>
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

    // Takes every event waiting, without waiting; true when concerns(name, mask) held for
    // one of them. An overflowed queue (events lost) counts as concerning: name is empty
    // and mask holds IN_Q_OVERFLOW.
    bool take_events(const std::function<bool(std::string_view name, uint32_t mask)> &concerns);

private:
    FileDescriptor watch_;
};

} // namespace pexhost
