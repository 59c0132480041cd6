// Closing the descriptor an owner holds.
#include "pexhost/common/FileDescriptor.h"

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace pexhost {

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
    if (this != &other)
        reset(other.release());
    return *this;
}

void FileDescriptor::reset(int descriptor) noexcept {
    const int closing = std::exchange(descriptor_, descriptor);
    if (closing < 0 || closing == descriptor)
        return;
    // Linux frees the descriptor even when close fails, so there is nothing to retry; errno
    // is kept for the caller, who may be about to report why the new descriptor is missing.
    const int error = errno;
    ::close(closing);
    errno = error;
}

int FileDescriptor::release() noexcept { return std::exchange(descriptor_, -1); }

} // namespace pexhost
