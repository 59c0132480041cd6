// One file of a JAM base, opened by descriptor and read and written at offsets, and the JAM
// lock taken through the .jhr's descriptor. Shared by the reader, the append and the
// last-read keeping; who held the lock when a writer gave up is what callers see of it.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pexhost {

// Who held the JAM lock when a post gave up waiting for it, as F_GETLK tells.
struct LockHolder {
    bool known = false;     // false: the lock was free again by the time it was asked about
    long process = 0;       // the holder's process id; 0 for an open file description lock
    bool read_lock = false; // a reader's shared lock rather than a writer's
};
// "process 1234 (a read lock)", "an open file description lock (a write lock)", ...
std::string describe_lock_holder(const LockHolder &holder);

namespace jam {

// "what path: strerror(errno)".
std::string system_error(const std::string &what, const std::string &path);

// An open file descriptor that closes itself (and so drops any lock taken through it).
class BaseFile {
public:
    BaseFile() = default;

    const std::string &path() const { return path_; }
    int descriptor() const { return descriptor_.get(); }

    Status open_existing(std::string path, int flags);
    // Opens for reading and writing, creating the file (mode 0644) if it is missing.
    Status open_creating(std::string path);
    // The same, telling whether this open made the file; for the creation of a base only,
    // where the files are expected to be missing (an exclusive create that finds the file
    // there is a failed call).
    Status open_or_create(std::string path, bool &created);

    Status size(uint64_t &bytes) const;
    // Reads exactly length bytes at offset; a file that ends first is a failure.
    Status read_at(uint64_t offset, std::size_t length, std::string &out) const;
    Status write_at(uint64_t offset, std::string_view bytes) const;
    Status truncate(uint64_t bytes) const;

private:
    FileDescriptor descriptor_;
    std::string path_;
};

// Takes the JAM write lock: byte 0 of the .jhr with an open-file-description lock (which JAM
// tools' POSIX record locks also respect), retried until the timeout runs out. When it runs
// out, locked_out is set and holder says who had the lock.
Status lock_base(const BaseFile &headers, std::chrono::milliseconds timeout, bool &locked_out, LockHolder &holder);

} // namespace jam
} // namespace pexhost
