// The outbox's files and their delivery. A file is written whole under a temporary name
// beginning with '.', synced, renamed to its final name and the folder synced: readers list
// only final names, so they never see half a message. Names begin with the time of the post
// down to the nanosecond, then the process and a count, so that sorting them gives the order
// the messages came in.
#include "pexhost/jam/Outbox.h"

#include "pexhost/common/FileDescriptor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexhost {

namespace {

constexpr std::string_view first_line = "pexhost outbox 1\n";
constexpr std::size_t largest_value = 1 << 20;

std::string system_error(const std::string &what, const std::string &path) {
    return what + " " + path + ": " + std::strerror(errno);
}

void put_field(std::string &out, std::string_view key, std::string_view value) {
    out.append(key).append(" ").append(std::to_string(value.size())).append("\n");
    out.append(value).append("\n");
}

// Reads "key length\n" + bytes + "\n" at position; false unless it is exactly that key.
bool get_field(std::string_view bytes, std::size_t &position, std::string_view key, std::string &value) {
    std::string_view rest = bytes.substr(position);
    if (rest.substr(0, key.size()) != key || rest.size() <= key.size() || rest[key.size()] != ' ')
        return false;
    rest.remove_prefix(key.size() + 1);
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos || end == 0)
        return false;
    std::size_t length = 0;
    const auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, length);
    if (error != std::errc() || stop != rest.data() + end || length > largest_value || (end > 1 && rest[0] == '0') ||
        rest.size() < end + 1 + length + 1 || rest[end + 1 + length] != '\n')
        return false;
    value = std::string(rest.substr(end + 1, length));
    position += key.size() + 1 + end + 1 + length + 1;
    return true;
}

bool get_number(std::string_view bytes, std::size_t &position, std::string_view key, long long low, long long high,
                long long &number) {
    std::string text;
    if (!get_field(bytes, position, key, text))
        return false;
    const auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Written one way only (no leading zeros, no "-0"), as encode_waiting_message writes it.
    return error == std::errc() && stop == text.data() + text.size() && number >= low && number <= high &&
           text == std::to_string(number);
}

// A waiting message is a plain file of the outbox itself: a link is not followed out of it,
// and a FIFO or device put there is not opened for reading (it could hold the reader).
Status read_all(const std::string &path, std::string &bytes) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!file.is_open())
        return Status::failure(errno == ELOOP ? path + ": a symbolic link, not a message; it is not followed"
                                              : system_error("cannot open", path));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return Status::failure(system_error("cannot look at", path));
    if (!S_ISREG(info.st_mode))
        return Status::failure(path + ": not a plain file, so not a message");
    bytes.clear();
    if (!read_whole(file.get(), bytes))
        return Status::failure(system_error("cannot read", path));
    return Status::success();
}

// "20261223-224650-123456789-4321-7.msg": the moment, the process, a count within it.
std::string new_name() {
    static std::atomic<unsigned> count{0};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm fields{};
    gmtime_r(&now.tv_sec, &fields);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &fields);
    char nanoseconds[16];
    std::snprintf(nanoseconds, sizeof nanoseconds, "%09ld", static_cast<long>(now.tv_nsec));
    return std::string(stamp) + "-" + nanoseconds + "-" + std::to_string(::getpid()) + "-" + std::to_string(count++) +
           ".msg";
}

long long nanoseconds_of(const timespec &moment) {
    return static_cast<long long>(moment.tv_sec) * 1000000000LL + moment.tv_nsec;
}
constexpr long long settle_nanoseconds = 50 * 1000000LL;

bool is_message_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.size() > 4 && name.substr(name.size() - 4) == ".msg";
}

} // namespace

std::string encode_waiting_message(const WaitingMessage &waiting) {
    std::string out(first_line);
    put_field(out, "area", std::to_string(waiting.area));
    put_field(out, "base", waiting.base);
    put_field(out, "from", waiting.message.from);
    put_field(out, "to", waiting.message.to);
    put_field(out, "subject", waiting.message.subject);
    put_field(out, "private", waiting.message.is_private ? "1" : "0");
    put_field(out, "when", std::to_string(static_cast<long long>(waiting.message.when)));
    // Written only when set, so that a message without them reads as it always did.
    if (waiting.message.reply_to != 0)
        put_field(out, "reply", std::to_string(waiting.message.reply_to));
    if (waiting.message.with_message_id)
        put_field(out, "msgid", "1");
    put_field(out, "lines", std::to_string(waiting.message.lines.size()));
    for (const std::string &line : waiting.message.lines)
        put_field(out, "line", line);
    out.append("end\n");
    return out;
}

Status decode_waiting_message(std::string_view bytes, WaitingMessage &waiting) {
    if (bytes.substr(0, first_line.size()) != first_line)
        return Status::failure("not an outbox message (its first line is not \"pexhost outbox 1\")");
    std::size_t position = first_line.size();
    WaitingMessage read;
    read.name = waiting.name;
    long long area = 0, is_private = 0, when = 0, lines = 0;
    if (!get_number(bytes, position, "area", -32768, 32767, area) || !get_field(bytes, position, "base", read.base) ||
        read.base.empty() || !get_field(bytes, position, "from", read.message.from) ||
        !get_field(bytes, position, "to", read.message.to) ||
        !get_field(bytes, position, "subject", read.message.subject) ||
        !get_number(bytes, position, "private", 0, 1, is_private) ||
        !get_number(bytes, position, "when", 0, 0xFFFFFFFFFFLL, when))
        return Status::failure("an outbox message with a missing or damaged field");
    long long reply_to = 0, with_message_id = 0;
    if (bytes.substr(position).starts_with("reply ") && !get_number(bytes, position, "reply", 1, 0xFFFFFFFFLL, reply_to))
        return Status::failure("an outbox message with a damaged field");
    if (bytes.substr(position).starts_with("msgid ") && !get_number(bytes, position, "msgid", 1, 1, with_message_id))
        return Status::failure("an outbox message with a damaged field");
    if (!get_number(bytes, position, "lines", 0, 100000, lines))
        return Status::failure("an outbox message with a missing or damaged field");
    read.message.lines.resize(static_cast<std::size_t>(lines));
    for (std::string &line : read.message.lines)
        if (!get_field(bytes, position, "line", line))
            return Status::failure("an outbox message with a missing or damaged line");
    if (bytes.substr(position) != "end\n")
        return Status::failure("an outbox message that does not end where it should");
    read.area = static_cast<int>(area);
    read.message.is_private = is_private != 0;
    read.message.when = static_cast<std::time_t>(when);
    read.message.reply_to = static_cast<uint32_t>(reply_to);
    read.message.with_message_id = with_message_id != 0;
    waiting = std::move(read);
    return Status::success();
}

Outbox::Outbox(std::string folder) : folder_(std::move(folder)) {
    if (!folder_.empty() && folder_.back() != '/')
        folder_ += '/';
}

Status Outbox::add(WaitingMessage &waiting) {
    if (Status made = make_folder(); !made)
        return made;
    const std::string name = new_name();
    const std::string temporary = folder_ + "." + name + ".new", final_path = folder_ + name;
    {
        // Private messages wait here too: readable by the system's owner only.
        FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!file.is_open())
            return Status::failure(system_error("cannot create", temporary));
        Status status = write_whole(file.get(), encode_waiting_message(waiting))
                            ? Status::success()
                            : Status::failure(system_error("cannot write", temporary));
        if (status && after_write_)
            after_write_(OutboxWrite::temporary_written);
        if (status && ::fdatasync(file.get()) != 0)
            status = Status::failure(system_error("cannot sync", temporary));
        if (!status) {
            ::unlink(temporary.c_str());
            return status;
        }
        if (after_write_)
            after_write_(OutboxWrite::temporary_synced);
    }
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        Status failed = Status::failure(system_error("cannot rename into place", final_path));
        ::unlink(temporary.c_str());
        return failed;
    }
    if (after_write_)
        after_write_(OutboxWrite::renamed);
    FileDescriptor folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open() || ::fsync(folder.get()) != 0)
        return Status::failure(system_error("cannot sync the outbox", folder_) +
                               " (the message waits, but may not outlive a power cut)");
    if (after_write_)
        after_write_(OutboxWrite::folder_synced);
    waiting.name = name;
    return Status::success();
}

Status Outbox::list(std::vector<WaitingMessage> &waiting, std::vector<std::string> &problems,
                    std::string_view base) const {
    waiting.clear();
    seen_empty_ = false;
    // The folder itself is not followed when it is a link (without the final '/', which would
    // follow it).
    const std::string folder_name = folder_.substr(0, folder_.size() - 1);
    const int descriptor = ::open(folder_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    DIR *folder = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
    if (descriptor >= 0 && folder == nullptr)
        ::close(descriptor);
    folder_missing_ = folder == nullptr && errno == ENOENT;
    if (folder == nullptr) {
        if (folder_missing_)
            return Status::success();
        return Status::failure(system_error("cannot read the outbox", folder_));
    }
    struct stat before {};
    const bool stamped = ::fstat(::dirfd(folder), &before) == 0;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(folder))
        if (is_message_name(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(folder);
    // Folder times move in steps of a clock tick: a file added in the same tick as this
    // look, after it, would leave the time as it was. Only an older time is remembered.
    if (names.empty() && stamped) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        const long long changed = nanoseconds_of(before.st_mtim);
        if (nanoseconds_of(now) - changed > settle_nanoseconds) {
            seen_empty_ = true;
            empty_since_ = changed;
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        WaitingMessage message;
        message.name = name;
        std::string bytes;
        Status status = read_all(folder_ + name, bytes);
        if (!status && errno == ENOENT)
            continue; // delivered by another writer meanwhile
        if (status)
            status = decode_waiting_message(bytes, message);
        if (!status) {
            problems.push_back(folder_ + name + ": " + status.message() + "; left where it is");
            continue;
        }
        if (base.empty() || message.base == base)
            waiting.push_back(std::move(message));
    }
    return Status::success();
}

Status Outbox::make_folder() const {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
        return Status::failure(system_error("cannot make the outbox", folder_));
    // Messages are written into the system directory's own folder, never through a link.
    struct stat info {};
    const std::string folder_name = folder_.substr(0, folder_.size() - 1);
    if (::lstat(folder_name.c_str(), &info) != 0)
        return Status::failure(system_error("cannot look at the outbox", folder_));
    if (!S_ISDIR(info.st_mode))
        return Status::failure(folder_name + ": the outbox is not a folder of the system directory (a link or a file "
                                             "stands there); no message is written through it");
    return Status::success();
}

bool Outbox::unchanged_since_empty() const {
    struct stat now {};
    return seen_empty_ && ::stat(folder_.c_str(), &now) == 0 && nanoseconds_of(now.st_mtim) == empty_since_;
}

Status Outbox::remove(const std::string &name) const {
    const std::string path = folder_ + name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Status::failure(system_error("cannot remove", path));
    if (after_write_)
        after_write_(OutboxWrite::removed);
    return Status::success();
}

namespace {

std::string stored_moment(std::time_t when) {
    std::tm fields{};
    localtime_r(&when, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

} // namespace

Status deliver_waiting(BaseWriter &writer, const Outbox &outbox, std::string_view base, DeliveryReport &report) {
    // Listed under the lock: a message another writer delivered first is gone by now.
    if (!writer.delivered_before().empty()) {
        Status status = outbox.remove(writer.delivered_before());
        if (!status)
            return status;
        report.delivered.push_back("outbox file " + writer.delivered_before() +
                                   " had been delivered by a writer cut off before removing it; removed");
        status = writer.finish_delivery();
        if (!status)
            return status;
    }
    if (outbox.unchanged_since_empty())
        return Status::success();
    std::vector<WaitingMessage> waiting;
    Status status = outbox.list(waiting, report.problems, base);
    if (!status)
        return status;
    for (const WaitingMessage &message : waiting) {
        uint32_t number = 0;
        status = writer.append(message.message, number, message.name);
        if (!status)
            return status;
        // Until the file is gone the post record keeps its name: a writer cut off here
        // leaves the next one to remove it rather than post it again.
        status = outbox.remove(message.name);
        if (!status)
            return status;
        status = writer.finish_delivery();
        if (!status)
            return status;
        report.delivered.push_back("message " + std::to_string(number) + " in area " + std::to_string(message.area) +
                                   " from " + message.message.from + " to " + message.message.to + ", waiting since " +
                                   stored_moment(message.message.when) + ", delivered from the outbox");
        if (!writer.reply_note().empty())
            report.delivered.push_back("message " + std::to_string(number) + " in area " +
                                       std::to_string(message.area) + ": " + writer.reply_note());
    }
    return Status::success();
}

} // namespace pexhost
