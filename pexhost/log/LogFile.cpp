// Escaping, formatting and appending log lines. The file stays open between lines; one stat
// per line, under the writers' lock, tells whether it was moved away (then the path is
// opened again, creating the file afresh) and whether anyone else has written to it since
// this writer's last line (then its last byte is looked at).
#include "pexhost/log/LogFile.h"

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
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d node %d ",
                  local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday,
                  local_time.tm_hour, local_time.tm_min, local_time.tm_sec, node);
    std::string line = stamp;
    line += escape_log_text(text);
    line += '\n';
    return line;
}

LogFile::LogFile(std::string path) : path_(std::move(path)) {}

Status LogFile::append(int node, std::string_view text) const {
    const std::time_t now = std::time(nullptr);
    std::tm local_time{};
    if (localtime_r(&now, &local_time) == nullptr)
        return Status::failure("cannot write the log file " + path_ +
                               ": the local time is unknown");
    return append(local_time, node, text);
}

Status LogFile::append(const std::tm &local_time, int node, std::string_view text) const {
    std::string line = format_log_line(local_time, node, text);
    return write_line(line);
}

namespace {

void lock(int fd, int operation) {
    while (::flock(fd, operation) != 0 && errno == EINTR) {
    }
}

} // namespace

Status LogFile::open_file(struct stat &info) const {
    open_ = OpenFile{};
    FileDescriptor opened(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!opened.is_open())
        return Status::failure("cannot open the log file " + path_ + ": " + std::strerror(errno));
    lock(opened.get(), LOCK_EX);
    if (::fstat(opened.get(), &info) != 0)
        return Status::failure("cannot open the log file " + path_ + ": " + std::strerror(errno));
    open_.descriptor = std::move(opened);
    open_.device = info.st_dev;
    open_.inode = info.st_ino;
    open_.regular = S_ISREG(info.st_mode);
    return Status::success();
}

Status LogFile::write_line(std::string &line) const {
    // Every writer holds the lock from its look at the file to the end of its write, so
    // what it sees at the end of the file is never another writer's line half-way in. The
    // look is one stat of the path: a file moved away (or deleted) is left for the one at
    // the path, created when missing; and the size tells whether anyone has written since
    // this writer's last line, which ended in a line end of its own.
    struct stat info {};
    bool checked = true;
    if (open_.descriptor.is_open()) {
        lock(open_.descriptor.get(), LOCK_EX);
        const bool same_file = ::stat(path_.c_str(), &info) == 0 &&
                               info.st_dev == open_.device && info.st_ino == open_.inode;
        if (same_file)
            checked = open_.regular && info.st_size != open_.end;
        else
            open_ = OpenFile{}; // closing the old file drops its lock
    }
    if (!open_.descriptor.is_open())
        if (Status opened = open_file(info); !opened)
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
    lock(fd, LOCK_UN);

    const bool whole = written >= 0 && static_cast<std::size_t>(written) == line.size();
    open_.end = whole ? info.st_size + static_cast<off_t>(line.size()) : -1;
    if (written < 0)
        return Status::failure("cannot write the log file " + path_ + ": " +
                               std::strerror(write_error));
    if (!whole)
        return Status::failure("cannot write the log file " + path_ + ": only " +
                               std::to_string(written) + " of " +
                               std::to_string(line.size()) + " bytes were written");
    return Status::success();
}

const std::string &LogFile::path() const { return path_; }

} // namespace pexhost
