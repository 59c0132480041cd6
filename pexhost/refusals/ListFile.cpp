// The list's lock, its reading, and its replacement: the new list written beside it, synced,
// renamed over it, and the directory synced after.
#include "pexhost/refusals/ListFile.h"

#include "pexhost/common/FileLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pexhost {

namespace {
// Reads errno, so it has to run straight after the call that failed, before another system call
// can overwrite the cause.
std::string system_error(const std::string &what, const std::string &path) {
    return path + ": " + what + ": " + std::strerror(errno);
}

// The name is fixed and in the list's own directory: a later run can find a leftover by it, and
// the rename stays within one directory.
std::string replacement_path(const std::string &list_path) { return list_path + ".new"; }

// "a/list" gives "a", "/list" gives "/", and a bare "list" gives ".", so the result can be opened
// as a directory in each case.
std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

// The descriptor stays local until the lock is won, so a failed open or a timeout closes it on
// return and leaves file_ as it was.
Status ListLock::take(const std::string &list_path, std::chrono::milliseconds bound) {
    const std::string path = list_path + ".lock";
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!file.is_open())
        return Status::failure(system_error("cannot open the lock of the list", path));
    if (!lock_within(file.get(), bound))
        return Status::failure(path + ": the list of refused names stayed locked for " +
                               std::to_string(bound.count()) + " ms (by " +
                               describe_lock_holder(file.get()) + ")");
    // From here held() is true, and the lock lasts as long as this descriptor stays open.
    file_ = std::move(file);
    return Status::success();
}

Status read_list(const std::string &list_path, std::string &bytes) {
    bytes.clear();
    FileDescriptor file(::open(list_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        // Success with bytes empty, as cleared above; other errors must not pass for an empty
        // list, or a rewrite could be based on it.
        if (errno == ENOENT)
            return Status::success();
        return Status::failure(system_error("cannot open", list_path));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Status::failure(system_error("cannot read", list_path));
    // Opening a directory read-only succeeds, so it has to be caught here to get a clear message.
    if (S_ISDIR(info.st_mode))
        return Status::failure(list_path + ": is a directory, not a list of names");
    if (!read_whole(file.get(), bytes))
        return Status::failure(system_error("cannot read", list_path));
    return Status::success();
}

Status write_replacement(const std::string &list_path, const std::string &bytes) {
    // The rename would replace a read-only list without a word: it is refused here.
    struct stat info {};
    mode_t mode = 0644;
    // info is filled in only when this is true; the owner and group below are therefore used only
    // together with replaces.
    const bool replaces = ::stat(list_path.c_str(), &info) == 0;
    if (replaces) {
        // Drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes
        // 0640.
        mode = info.st_mode & 07777;
        if (::access(list_path.c_str(), W_OK) != 0)
            return Status::failure(system_error("cannot be rewritten", list_path));
        // Made read-only on purpose: root, whom access lets write anything, respects it too.
        if ((mode & 0222) == 0)
            return Status::failure(list_path + ": cannot be rewritten: it is read-only (mode " +
                                   std::to_string((mode >> 6) & 7) +
                                   std::to_string((mode >> 3) & 7) + std::to_string(mode & 7) + ")");
    } else if (errno != ENOENT) {
        return Status::failure(system_error("cannot look at", list_path));
    }
    const std::string temporary = replacement_path(list_path);
    ::unlink(temporary.c_str());
    // O_EXCL insists on a new file, hence the unlink of a leftover just before. Mode 0600 keeps
    // the content from other users until the list's own mode is set below.
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.is_open())
        return Status::failure(system_error("cannot create", temporary));
    // The message is built before the unlink, which could change errno.
    const auto fail = [&](const std::string &what) {
        Status failed = Status::failure(system_error(what, temporary));
        ::unlink(temporary.c_str());
        return failed;
    };
    if (!write_whole(file.get(), bytes))
        return fail("cannot write");
    // The replacement is the list's: its owner and group, then its mode (a chown may clear
    // set-id bits). Root can always give them; another user keeps their own, as before.
    if (replaces && (info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
        ::fchown(file.get(), info.st_uid, info.st_gid) != 0 && ::geteuid() == 0)
        return fail("cannot give the owner and group of the list to");
    // Set on the open file, because a mode passed to open would be cut down by the umask.
    if (::fchmod(file.get(), mode) != 0)
        return fail("cannot give the permissions of the list to");
    // The content must reach the disk before the rename does, or a power cut could leave the
    // list's name on an incomplete file.
    if (::fsync(file.get()) != 0)
        return fail("cannot sync");
    // Closed by hand since close can still report a write error; release keeps the descriptor from
    // being closed a second time.
    if (::close(file.release()) != 0)
        return fail("cannot close");
    return Status::success();
}

// Expects write_replacement to have succeeded for the same path. When the rename fails, the old
// list stays and the new file is removed.
Status put_replacement_in_place(const std::string &list_path) {
    const std::string temporary = replacement_path(list_path);
    if (::rename(temporary.c_str(), list_path.c_str()) != 0) {
        Status failed = Status::failure(system_error("cannot rename into place", list_path));
        ::unlink(temporary.c_str());
        return failed;
    }
    const std::string directory = directory_of(list_path);
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here comes after the rename: the caller gets an error although the new list is
    // already in place.
    if (!folder.is_open() || ::fsync(folder.get()) != 0)
        return Status::failure(system_error("cannot sync the directory of the list", directory) +
                               " (the list is rewritten, but may not outlive a power cut)");
    return Status::success();
}

void remove_replacement(const std::string &list_path) {
    ::unlink(replacement_path(list_path).c_str());
}

} // namespace pexhost
