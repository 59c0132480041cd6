// Escaping, formatting and appending log lines. The file is opened for each line and closed
// again, so a log moved away by the sysop is created afresh and no descriptor is held.
#include "pexhost/log/LogFile.h"

#include "pexhost/common/FileLock.h"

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
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return Status::failure("cannot open the log file " + path_ + ": " +
                               std::strerror(errno));
    // A line cut short earlier (a full disk, a killed writer) would swallow this one: the
    // new line then starts on a line of its own. The lock keeps another node's line from
    // being half-way in when the last byte is looked at; it goes with the close.
    if (Status locked = lock_for_line(fd); !locked)
        line += format_log_line(local_time, node, locked.message());
    struct stat info {};
    char last = '\n';
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        ::pread(fd, &last, 1, info.st_size - 1) == 1 && last != '\n')
        line.insert(line.begin(), '\n');
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR); // nothing was written: safe to try again
    const int write_error = errno;
    const bool closed = ::close(fd) == 0;
    const int close_error = errno;

    if (written < 0)
        return Status::failure("cannot write the log file " + path_ + ": " +
                               std::strerror(write_error));
    if (static_cast<std::size_t>(written) != line.size())
        return Status::failure("cannot write the log file " + path_ + ": only " +
                               std::to_string(written) + " of " +
                               std::to_string(line.size()) + " bytes were written");
    if (!closed)
        return Status::failure("cannot write the log file " + path_ + ": " +
                               std::strerror(close_error));
    return Status::success();
}

namespace {
// When this process last found the log locked past the wait: every line of a session
// opens the file afresh, so the memory belongs to the process, not to one LogFile.
std::chrono::steady_clock::time_point lock_noted{};
} // namespace

Status LogFile::lock_for_line(int fd) const {
    const auto now = std::chrono::steady_clock::now();
    const bool noted_lately = lock_noted.time_since_epoch().count() != 0 &&
                              now - lock_noted < std::chrono::minutes(1);
    if (lock_within(fd, noted_lately ? std::chrono::milliseconds(0) : lock_wait_))
        return Status::success();
    if (noted_lately)
        return Status::success(); // said already; written without the lock
    lock_noted = now;
    return Status::failure("the log file stayed locked for " + std::to_string(lock_wait_.count()) +
                           " ms by " + describe_lock_holder(fd) +
                           "; lines are written without its lock for a minute");
}

const std::string &LogFile::path() const { return path_; }

} // namespace pexhost
