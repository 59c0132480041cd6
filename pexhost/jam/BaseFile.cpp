// The file access and the lock every part of a JAM base goes through: whole reads and writes
// at offsets that retry on EINTR and fail on a short file, and the JAM lock retried with a
// growing pause until its timeout.
#include "pexhost/jam/BaseFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexhost {

// Failed system calls become a Status whose text names the path and the errno reason, so callers
// can pass it up as it is. An open must succeed before the other BaseFile calls, which act on the
// descriptor it stored. Reads and writes carry their own offset, so no file position is shared
// between calls. lock_base works through the same descriptor, and on timeout asks the kernel who
// is in the way and words the answer for its failure message.
std::string describe_lock_holder(const LockHolder &holder) {
    const char *kind = holder.read_lock ? "a read lock" : "a write lock";
    if (holder.process > 0)
        return "process " + std::to_string(holder.process) + " (" + kind + ")";
    return std::string("an open file description lock, whose process is not known (") + kind + ")";
}

namespace jam {

// Reads errno itself, so call it right after the failed call, before anything else can change
// errno.
std::string system_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

Status BaseFile::open_existing(std::string path, int flags) {
    // Stored before the open, so that a failed open can still name the file.
    path_ = std::move(path);
    // O_CLOEXEC matters for the lock too: a descriptor inherited by an exec'd program would keep
    // an open file description lock held after this one closes.
    descriptor_.reset(::open(path_.c_str(), flags | O_CLOEXEC));
    if (!descriptor_.is_open())
        return Status::failure(system_error("cannot open", path_));
    return Status::success();
}

Status BaseFile::open_creating(std::string path) {
    path_ = std::move(path);
    descriptor_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!descriptor_.is_open())
        return Status::failure(system_error("cannot open or create", path_));
    return Status::success();
}

Status BaseFile::open_or_create(std::string path, bool &created) {
    path_ = std::move(path);
    // O_EXCL makes the check and the creation one step, so of two processes racing here only one
    // sees created set.
    descriptor_.reset(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    created = descriptor_.is_open();
    if (!created && errno == EEXIST)
        descriptor_.reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!descriptor_.is_open())
        return Status::failure(system_error("cannot open or create", path_));
    return Status::success();
}

Status BaseFile::size(uint64_t &bytes) const {
    struct stat status {};
    if (::fstat(descriptor_.get(), &status) != 0)
        return Status::failure(system_error("cannot get the size of", path_));
    bytes = static_cast<uint64_t>(status.st_size);
    return Status::success();
}

// pread may return less than asked: if 600 of 1024 bytes arrive, the next turn asks for 424 at
// offset + 600. After a failure out keeps its full length but not valid contents.
Status BaseFile::read_at(uint64_t offset, std::size_t length, std::string &out) const {
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = ::pread(descriptor_.get(), out.data() + done, length - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Status::failure(system_error("cannot read", path_));
        // Zero means end of file; without this test the loop would never end.
        if (got == 0)
            return Status::failure(path_ + ": ends before offset " + std::to_string(offset + length));
        done += static_cast<std::size_t>(got);
    }
    return Status::success();
}

// A failure part way leaves the bytes already written in the file.
Status BaseFile::write_at(uint64_t offset, std::string_view bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t put = ::pwrite(descriptor_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return Status::failure(system_error("cannot write", path_));
        done += static_cast<std::size_t>(put);
    }
    return Status::success();
}

Status BaseFile::truncate(uint64_t bytes) const {
    if (::ftruncate(descriptor_.get(), static_cast<off_t>(bytes)) != 0)
        return Status::failure(system_error("cannot truncate", path_));
    return Status::success();
}

namespace {

// Who holds the lock that stops ours (F_OFD_GETLK sees POSIX and OFD locks alike).
LockHolder ask_lock_holder(const BaseFile &headers) {
    // Zeroed because open file description lock commands require l_pid to be 0.
    struct flock lock {};
    // Asks about a write lock, as lock_base does, so a reader's shared lock also counts as a
    // conflict.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    LockHolder holder;
    if (::fcntl(headers.descriptor(), F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return holder;
    holder.known = true;
    // The kernel reports -1 for an open file description lock, which becomes 0 here.
    holder.process = lock.l_pid > 0 ? static_cast<long>(lock.l_pid) : 0;
    holder.read_lock = lock.l_type == F_RDLCK;
    return holder;
}

} // namespace

// locked_out and holder are written only on timeout; other failures leave them untouched.
Status lock_base(const BaseFile &headers, std::chrono::milliseconds timeout, bool &locked_out, LockHolder &holder) {
    using clock = std::chrono::steady_clock;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    const clock::time_point deadline = clock::now() + timeout;
    std::chrono::microseconds pause{100};
    for (;;) {
        if (::fcntl(headers.descriptor(), F_OFD_SETLK, &lock) == 0)
            return Status::success();
        if (errno != EAGAIN && errno != EACCES && errno != EINTR)
            return Status::failure(system_error("cannot lock", headers.path()));
        clock::time_point now = clock::now();
        // Checked after the attempt, so even a zero timeout tries once.
        if (now >= deadline) {
            locked_out = true;
            holder = ask_lock_holder(headers);
            return Status::failure(
                headers.path() + " stays locked by " +
                (holder.known ? describe_lock_holder(holder) : std::string("another process")) + "; gave up after " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()) +
                " ms without writing");
        }
        // Pauses run 100, 200, 400, 800, then 1000 microseconds, each cut to the time left before
        // the deadline.
        std::this_thread::sleep_for(std::min<clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds{1000});
    }
}

} // namespace jam
} // namespace pexhost
