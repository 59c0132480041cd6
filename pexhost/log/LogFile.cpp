// Escaping, formatting and appending log lines. The file stays open between lines; one stat
// per line, under the writers' lock, tells whether it was moved away (then the path is
// opened again, creating the file afresh) and whether anyone else has written to it since
// this writer's last line (then its last byte is looked at). The lock is waited for a
// bounded time only: anyone who can open the log can take it.
#include "pexhost/log/LogFile.h"

#include "pexhost/common/FileLock.h"
#include "pexhost/text/CodePage437.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace pexhost {

std::string escape_log_text(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0x0F];
        } else if (byte == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    return out;
}

std::string format_log_line(const std::tm &local_time, int node, std::string_view text) {
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d node %d ", local_time.tm_year + 1900,
                  local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec,
                  node);
    std::string line = stamp;
    line += utf8_from_cp437(escape_log_text(text));
    line += '\n';
    return line;
}

LogFile::LogFile(std::string path) : path_(std::move(path)) {}

namespace {

bool local_time_now(std::tm &local_time) {
    const std::time_t now = std::time(nullptr);
    return localtime_r(&now, &local_time) != nullptr;
}

} // namespace

Status LogFile::append(int node, std::string_view text) const {
    std::tm local_time{};
    if (!local_time_now(local_time))
        return Status::failure("cannot write the log file " + path_ + ": the local time is unknown");
    return append(local_time, node, text);
}

Status LogFile::append(const std::tm &local_time, int node, std::string_view text) const {
    return write_lines(format_log_line(local_time, node, text), local_time, node);
}

Status LogFile::hold(int node, std::string_view text) {
    std::tm local_time{};
    if (!local_time_now(local_time))
        return Status::failure("cannot write the log file " + path_ + ": the local time is unknown");
    return hold(local_time, node, text);
}

Status LogFile::hold(const std::tm &local_time, int node, std::string_view text) {
    held_ += format_log_line(local_time, node, text);
    held_node_ = node;
    return Status::success();
}

Status LogFile::flush_held() const {
    if (held_.empty())
        return Status::success();
    std::tm local_time{};
    if (!local_time_now(local_time)) {
        held_.clear();
        return Status::failure("cannot write the log file " + path_ + ": the local time is unknown");
    }
    // The note of a lock not given in time names the node of the last line held.
    return write_lines({}, local_time, held_node_);
}

Status LogFile::write_lines(std::string lines, const std::tm &local_time, int node) const {
    std::string all = std::exchange(held_, {});
    all += lines;
    // A lock not given in time: the lines go in without it, with the note of who held it.
    const auto add_note = [&](const Status &locked) {
        if (!locked)
            all += format_log_line(local_time, node, locked.message());
    };
    return write_line(all, add_note);
}

namespace {

void unlock(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

// When this process last found the log locked past the wait, so that a stranger's lock
// costs a session one wait and one note a minute, not one per line.
std::chrono::steady_clock::time_point lock_noted{};

} // namespace

Status LogFile::lock_for_line(int fd) const {
    const auto now = std::chrono::steady_clock::now();
    const bool noted_lately = lock_noted.time_since_epoch().count() != 0 && now - lock_noted < std::chrono::minutes(1);
    if (lock_within(fd, noted_lately ? std::chrono::milliseconds(0) : lock_wait_))
        return Status::success();
    if (noted_lately)
        return Status::success(); // said already; written without the lock
    lock_noted = now;
    return Status::failure("the log file stayed locked for " + std::to_string(lock_wait_.count()) + " ms by " +
                           describe_lock_holder(fd) + "; lines are written without its lock for a minute");
}

Status LogFile::open_file(struct stat &info, const std::function<void(const Status &)> &locked) const {
    open_ = OpenFile{};
    FileDescriptor opened(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!opened.is_open())
        return Status::failure("cannot open the log file " + path_ + ": " + std::strerror(errno));
    locked(lock_for_line(opened.get()));
    if (::fstat(opened.get(), &info) != 0)
        return Status::failure("cannot open the log file " + path_ + ": " + std::strerror(errno));
    open_.descriptor = std::move(opened);
    open_.device = info.st_dev;
    open_.inode = info.st_ino;
    open_.regular = S_ISREG(info.st_mode);
    return Status::success();
}

Status LogFile::write_line(std::string &line, const std::function<void(const Status &)> &locked) const {
    // Every writer holds the lock from its look at the file to the end of its write, so
    // what it sees at the end of the file is never another writer's line half-way in. The
    // look is one stat of the path: a file moved away (or deleted) is left for the one at
    // the path, created when missing; and the size tells whether anyone has written since
    // this writer's last line, which ended in a line end of its own.
    struct stat info {};
    bool checked = true;
    if (open_.descriptor.is_open()) {
        locked(lock_for_line(open_.descriptor.get()));
        const bool same_file = ::stat(path_.c_str(), &info) == 0 && info.st_dev == open_.device &&
                               info.st_ino == open_.inode;
        if (same_file) {
            checked = open_.regular && info.st_size != open_.end;
        } else {
            // Unlocked before it is closed: a node forked since it was opened has a copy of
            // the descriptor, and the lock would stay with that copy, on the file moved away.
            unlock(open_.descriptor.get());
            open_ = OpenFile{};
        }
    }
    if (!open_.descriptor.is_open())
        if (Status opened = open_file(info, locked); !opened)
            return opened;
    const int fd = open_.descriptor.get();

    // A file just opened, or one someone else has written to since, may end in a partial
    // line (a full disk, a killed writer, another program): the new line then starts on a
    // line of its own, so that the two never merge.
    if (checked && open_.regular && info.st_size > 0) {
        char last = '\n';
        if (::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
            line.insert(line.begin(), '\n');
    }
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR); // nothing was written: safe to try again
    const int write_error = errno;
    unlock(fd);

    const bool whole = written >= 0 && static_cast<std::size_t>(written) == line.size();
    open_.end = whole ? info.st_size + static_cast<off_t>(line.size()) : -1;
    if (written < 0)
        return Status::failure("cannot write the log file " + path_ + ": " + std::strerror(write_error));
    if (!whole)
        return Status::failure("cannot write the log file " + path_ + ": only " + std::to_string(written) + " of " +
                               std::to_string(line.size()) + " bytes were written");
    return Status::success();
}

const std::string &LogFile::path() const { return path_; }

} // namespace pexhost
