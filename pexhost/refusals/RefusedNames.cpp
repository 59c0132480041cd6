// Reading the list of refused names: each line compared whole with the name by their name
// keys (UserName.h), so case, blanks around and between the words, a CR left by a DOS
// editor and bytes that only look like blanks make no difference. The modules write the
// file in CP437; a sysop's editor may write UTF-8, with a byte-order mark: each line is read
// by the rule for text of unknown encoding (CodePage437.h). Changing it: a name appended, or
// the new list written beside it, synced, renamed over it, and the directory synced after.
#include "pexhost/refusals/RefusedNames.h"

#include "pexhost/common/FileLock.h"
#include "pexhost/text/CodePage437.h"
#include "pexhost/users/UserName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pexhost {

namespace {
std::string system_error(const std::string &what, const std::string &path) {
    return path + ": " + what + ": " + std::strerror(errno);
}

std::string replacement_path(const std::string &list_path) { return list_path + ".new"; }

std::string directory_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}
} // namespace

std::string refused_key(std::string_view line) {
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (line.starts_with(byte_order_mark))
        line.remove_prefix(byte_order_mark.size());
    return name_key(cp437_from_either(line));
}

std::string RefusedNames::name() const {
    const std::size_t slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

Status RefusedNames::find(std::string_view name, bool &refused) const {
    refused = false;
    struct stat info {};
    if (stat(path_.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return Status::success();
        return Status::failure(path_ + ": " + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode))
        return Status::failure(path_ + ": is a directory, not a list of names");
    std::ifstream file(path_, std::ios::binary);
    if (!file) {
        const int error = errno;
        return Status::failure(path_ + ": " + (error != 0 ? std::strerror(error) : "cannot be opened"));
    }
    // An empty name is never on the list, whatever empty lines the file has.
    const std::string key = name_key(name);
    if (key.empty())
        return Status::success();
    for (std::string line; std::getline(file, line);) {
        if (refused_key(line) == key) {
            refused = true;
            return Status::success();
        }
    }
    if (file.bad())
        return Status::failure(path_ + ": read error");
    return Status::success();
}

bool RefusedNames::refuses(std::string_view name) const {
    bool refused = false;
    if (!find(name, refused))
        return true;
    return refused;
}

Status RefusedNames::check_readable() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        return errno == ENOENT ? Status::success() : Status::failure(path_ + ": cannot be read: " + std::strerror(errno));
    if (!S_ISREG(info.st_mode))
        return Status::failure(path_ + ": the list of refused names is not a file; every caller would be refused");
    const int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return Status::failure(path_ + ": cannot be read: " + std::strerror(errno));
    ::close(file);
    return Status::success();
}

Status RefusedNames::lock(ListLock &lock, std::chrono::milliseconds bound) const {
    const std::string path = path_ + ".lock";
    FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!file.is_open())
        return Status::failure(system_error("cannot open the lock of the list", path));
    if (!lock_within(file.get(), bound))
        return Status::failure(path + ": the list of refused names stayed locked for " + std::to_string(bound.count()) +
                               " ms (by " + describe_lock_holder(file.get()) + ")");
    lock.file_ = std::move(file);
    return Status::success();
}

Status RefusedNames::read(std::string &bytes) const {
    bytes.clear();
    FileDescriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.is_open()) {
        if (errno == ENOENT)
            return Status::success();
        return Status::failure(system_error("cannot open", path_));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Status::failure(system_error("cannot read", path_));
    if (S_ISDIR(info.st_mode))
        return Status::failure(path_ + ": is a directory, not a list of names");
    if (!read_whole(file.get(), bytes))
        return Status::failure(system_error("cannot read", path_));
    return Status::success();
}

long long RefusedNames::size() const {
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0)
        return 0;
    return info.st_size;
}

int RefusedNames::lines_added_since(long long size, std::string_view name) const {
    std::string added_bytes;
    if (FileDescriptor list(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)); list.is_open()) {
        char buffer[4096];
        off_t at = static_cast<off_t>(size);
        ssize_t got;
        // A read that returns less than it was asked for has met the end of the file.
        while ((got = ::pread(list.get(), buffer, sizeof buffer, at)) > 0) {
            added_bytes.append(buffer, static_cast<std::size_t>(got));
            at += got;
            if (static_cast<std::size_t>(got) < sizeof buffer)
                break;
        }
    }
    const std::string key = name_key(name);
    int lines = 0;
    for (std::string_view added = added_bytes; !added.empty();) {
        const std::size_t end = added.find('\n');
        if (refused_key(added.substr(0, end)) == key)
            ++lines;
        added = end == std::string_view::npos ? std::string_view() : added.substr(end + 1);
    }
    return lines;
}

Status RefusedNames::append(const std::string &name) const {
    FileDescriptor file(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.is_open())
        return Status::failure(path_ + ": cannot open: " + std::strerror(errno));
    const off_t size = ::lseek(file.get(), 0, SEEK_END);
    char last = '\n';
    if (size > 0 && ::pread(file.get(), &last, 1, size - 1) != 1)
        return Status::failure(path_ + ": cannot read: " + std::strerror(errno));
    const std::string line = (last == '\n' ? "" : "\n") + name + "\n";
    const ssize_t wrote = ::write(file.get(), line.data(), line.size());
    if (wrote != static_cast<ssize_t>(line.size())) {
        const int error = wrote < 0 ? errno : ENOSPC;
        if (wrote > 0 && ::ftruncate(file.get(), size) != 0) {
            // The cut line refuses nobody whole; it is all that can be left.
        }
        return Status::failure(path_ + ": cannot write: " + std::strerror(error));
    }
    if (::fsync(file.get()) != 0)
        return Status::failure(path_ + ": cannot sync: " + std::strerror(errno));
    return Status::success();
}

Status RefusedNames::write_replacement(const std::string &bytes) const {
    const std::string &list_path = path_;
    // The rename would replace a read-only list without a word: it is refused here.
    struct stat info {};
    mode_t mode = 0644;
    const bool replaces = ::stat(list_path.c_str(), &info) == 0;
    if (replaces) {
        mode = info.st_mode & 07777;
        if (::access(list_path.c_str(), W_OK) != 0)
            return Status::failure(system_error("cannot be rewritten", list_path));
        // Made read-only on purpose: root, whom access lets write anything, respects it too.
        if ((mode & 0222) == 0)
            return Status::failure(list_path + ": cannot be rewritten: it is read-only (mode " +
                                   std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
                                   std::to_string(mode & 7) + ")");
    } else if (errno != ENOENT) {
        return Status::failure(system_error("cannot look at", list_path));
    }
    const std::string temporary = replacement_path(list_path);
    ::unlink(temporary.c_str());
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.is_open())
        return Status::failure(system_error("cannot create", temporary));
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
    if (::fchmod(file.get(), mode) != 0)
        return fail("cannot give the permissions of the list to");
    if (::fsync(file.get()) != 0)
        return fail("cannot sync");
    if (::close(file.release()) != 0)
        return fail("cannot close");
    return Status::success();
}

Status RefusedNames::put_replacement_in_place() const {
    const std::string &list_path = path_;
    const std::string temporary = replacement_path(list_path);
    if (::rename(temporary.c_str(), list_path.c_str()) != 0) {
        Status failed = Status::failure(system_error("cannot rename into place", list_path));
        ::unlink(temporary.c_str());
        return failed;
    }
    const std::string directory = directory_of(list_path);
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open() || ::fsync(folder.get()) != 0)
        return Status::failure(system_error("cannot sync the directory of the list", directory) +
                               " (the list is rewritten, but may not outlive a power cut)");
    return Status::success();
}

void RefusedNames::remove_replacement() const { ::unlink(replacement_path(path_).c_str()); }

} // namespace pexhost
