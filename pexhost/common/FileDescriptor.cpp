// Closing the descriptor an owner holds, and reading or writing through one to the end.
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

bool write_whole(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(descriptor, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            if (put == 0)
                errno = ENOSPC;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

bool read_whole(int descriptor, std::string &bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

} // namespace pexhost
