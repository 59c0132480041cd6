// The INI parser, the file cache and HostReadIniValue. The parser is one pass over the
// lines of a string; the cache asks the file system whether a file changed before it
// reads and parses it again.
#include "pexhost/ini/IniFile.h"

#include "pexhost/common/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace pexhost {

std::string_view trim_blanks(std::string_view text) {
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

namespace {

std::string_view trim(std::string_view text) { return trim_blanks(text); }

// Whether left sorts before right once A-Z are folded to a-z, byte by byte.
bool less_ignoring_case(std::string_view left, std::string_view right) {
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto l = static_cast<unsigned char>(ascii_lower(left[i]));
        const auto r = static_cast<unsigned char>(ascii_lower(right[i]));
        if (l != r)
            return l < r;
    }
    return left.size() < right.size();
}

// The start of a line for a message; a line has no length limit, a message should.
std::string quote_line(std::string_view line) {
    constexpr std::size_t shown = 60;
    if (line.size() <= shown)
        return std::string(line);
    return std::string(line.substr(0, shown)) + "...";
}

// Opens a regular file for reading. O_NONBLOCK keeps open() from waiting on a named pipe,
// which fstat then refuses like any other file that is not regular.
Status open_regular_file(const std::string &path, FileDescriptor &file, struct stat &info) {
    FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!opened.is_open())
        return Status::failure("cannot read " + path + ": " + std::strerror(errno));
    if (::fstat(opened.get(), &info) != 0)
        return Status::failure("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        return Status::failure("cannot read " + path + ": " +
                               (S_ISDIR(info.st_mode) ? "it is a directory" : "not a regular file"));
    }
    file = std::move(opened);
    return Status::success();
}

// Reads to the end of the file. A read of a regular file returns less than it was asked
// for only at the end: once the reads have brought in the size fstat gave and one comes
// back short, the file is read whole, without a last read that returns nothing.
Status read_all(int descriptor, const std::string &path, off_t size_hint, std::string &text) {
    text.clear();
    const std::size_t expected = size_hint > 0 ? static_cast<std::size_t>(size_hint) : 0;
    std::size_t asked = expected + 1;
    for (;;) {
        const std::size_t start = text.size();
        text.resize(start + asked);
        const ssize_t count = ::read(descriptor, text.data() + start, asked);
        text.resize(start + (count > 0 ? static_cast<std::size_t>(count) : 0));
        if (count == 0)
            return Status::success();
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return Status::failure("cannot read " + path + ": " + std::strerror(errno));
        }
        if (static_cast<std::size_t>(count) < asked && text.size() >= expected)
            return Status::success();
        asked = 65536;
    }
}

} // namespace

IniFile IniFile::parse(std::string_view text) {
    IniFile file;
    std::string section;
    int section_line = 0;
    int line_number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        line = trim(line);

        if (line.empty() || line.front() == ';' || line.front() == '#')
            continue;
        if (line.front() == '[' && line.back() == ']') {
            section = std::string(trim(line.substr(1, line.size() - 2)));
            section_line = line_number;
            file.sections_.push_back({section, section_line});
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            file.problems_.push_back(
                {line_number, quote_line(line) + (line.front() == '['
                                                      ? ": expected ] at the end of the section header"
                                                      : ": expected key = value, a [section] header or a ; comment")});
            continue;
        }
        const std::string_view key = trim(line.substr(0, equals));
        if (key.empty()) {
            file.problems_.push_back({line_number, quote_line(line) + ": expected a key name before ="});
            continue;
        }
        std::string_view value = trim(line.substr(equals + 1));
        const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
        if (quoted)
            value = value.substr(1, value.size() - 2);
        file.entries_.push_back({section, section_line, std::string(key), std::string(value), line_number, quoted});
    }
    file.key_order_.resize(file.entries_.size());
    for (std::size_t index = 0; index < file.key_order_.size(); ++index)
        file.key_order_[index] = static_cast<uint32_t>(index);
    // Stable: of the entries of one key, the first in the file comes first.
    std::stable_sort(file.key_order_.begin(), file.key_order_.end(), [&file](uint32_t left, uint32_t right) {
        return less_ignoring_case(file.entries_[left].key, file.entries_[right].key);
    });
    return file;
}

const IniEntry *IniFile::find(std::string_view key) const {
    const auto found = std::lower_bound(
        key_order_.begin(), key_order_.end(), key,
        [this](uint32_t index, std::string_view wanted) { return less_ignoring_case(entries_[index].key, wanted); });
    if (found == key_order_.end() || !equal_ignoring_case(entries_[*found].key, key))
        return nullptr;
    return &entries_[*found];
}

Status read_file_text(const std::string &path, std::string &text) {
    FileDescriptor file;
    struct stat info {};
    if (Status opened = open_regular_file(path, file, info); !opened)
        return opened;
    return read_all(file.get(), path, info.st_size, text);
}

IniCache::Burst::Burst(IniCache &cache) : cache_(cache) {
    if (cache_.open_bursts_++ == 0)
        cache_.next_burst();
}

IniCache::Burst::~Burst() { --cache_.open_bursts_; }

const IniFile *IniCache::get(const std::string &path) {
    const auto signature_of = [](const struct stat &info) {
        return Signature{info.st_dev, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
                         static_cast<long long>(info.st_mtim.tv_nsec)};
    };
    auto cached = files_.find(path);
    const auto result = [](const Cached &entry) { return entry.readable ? &entry.file : nullptr; };

    // Looked at already in this burst: taken as it was, at no cost.
    if (open_bursts_ > 0 && cached != files_.end() && cached->second.burst == burst_)
        return result(cached->second);

    // A file parsed before costs one stat() when it has not changed. One never read, or
    // unreadable last time, is simply opened: the open tells as much as a stat would.
    struct stat info {};
    if (cached != files_.end() && cached->second.readable) {
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && cached->second.signature == signature_of(info)) {
            cached->second.burst = burst_;
            return &cached->second.file;
        }
    }

    // The signature kept is that of the descriptor actually read, so a file replaced
    // between the stat() and the open() is still recognised next time.
    FileDescriptor file;
    std::string text;
    Status read = open_regular_file(path, file, info);
    if (read)
        read = read_all(file.get(), path, info.st_size, text);
    Cached &entry = files_[path];
    entry.burst = burst_;
    entry.readable = read.ok();
    if (!entry.readable) {
        entry.file = IniFile{};
        return nullptr;
    }
    entry.signature = signature_of(info);
    entry.file = IniFile::parse(text);
    ++parse_count_;
    return &entry.file;
}

void read_ini_value(IniCache &cache, const char *path, const char *key, char *destination, int capacity) {
    if (destination == nullptr || capacity <= 0)
        return;
    destination[0] = '\0';
    if (path == nullptr || key == nullptr)
        return;
    const IniFile *file = cache.get(path);
    if (file == nullptr)
        return;
    const IniEntry *entry = file->find(key);
    if (entry == nullptr)
        return;
    const std::size_t length = std::min(entry->value.size(), static_cast<std::size_t>(capacity) - 1);
    std::memcpy(destination, entry->value.data(), length);
    destination[length] = '\0';
}

} // namespace pexhost
