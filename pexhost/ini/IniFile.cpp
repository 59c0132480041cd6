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

// A hash of the key with bit 0x20 of every byte set, which folds A-Z onto a-z (and a few
// other bytes onto each other, which the comparison after a hash match tells apart): its
// length and its first and last eight bytes, read as two words.
inline uint32_t key_hash(std::string_view key) {
    constexpr uint64_t fold = 0x2020202020202020u;
    uint64_t first = 0, last = 0;
    if (key.size() >= 8) {
        std::memcpy(&first, key.data(), 8);
        std::memcpy(&last, key.data() + key.size() - 8, 8);
    } else if (!key.empty()) {
        std::memcpy(&first, key.data(), key.size());
        last = first;
    }
    const uint64_t mixed = ((first | fold) * 0x9E3779B97F4A7C15u) ^ ((last | fold) * 0xC2B2AE3D27D4EB4Fu) ^ key.size();
    return static_cast<uint32_t>(mixed >> 32) ^ static_cast<uint32_t>(mixed);
}

// equal_ignoring_case, inlined where a lookup compares a key whose hash matched; a key
// asked for as it is written is told by one comparison.
inline bool same_key(std::string_view left, std::string_view right) {
    if (left.size() != right.size())
        return false;
    if (std::memcmp(left.data(), right.data(), left.size()) == 0)
        return true;
    for (std::size_t i = 0; i < left.size(); ++i)
        if (ascii_lower(left[i]) != ascii_lower(right[i]))
            return false;
    return true;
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
    std::size_t slots = 8;
    while (slots < 2 * file.entries_.size())
        slots *= 2;
    file.key_slots_.assign(slots, 0);
    file.key_hashes_.resize(file.entries_.size());
    for (std::size_t index = 0; index < file.entries_.size(); ++index) {
        const uint32_t hash = key_hash(file.entries_[index].key);
        file.key_hashes_[index] = hash;
        for (std::size_t slot = hash & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
            const uint32_t held = file.key_slots_[slot];
            if (held == 0) {
                file.key_slots_[slot] = static_cast<uint32_t>(index + 1);
                break;
            }
            // A key written again: its first entry is the one found.
            if (file.key_hashes_[held - 1] == hash && same_key(file.entries_[held - 1].key, file.entries_[index].key))
                break;
        }
    }
    return file;
}

const IniEntry *IniFile::find(std::string_view key) const {
    if (key_slots_.empty())
        return nullptr;
    const uint32_t hash = key_hash(key);
    const std::size_t mask = key_slots_.size() - 1;
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
        const uint32_t held = key_slots_[slot];
        if (held == 0)
            return nullptr;
        if (key_hashes_[held - 1] == hash && same_key(entries_[held - 1].key, key))
            return &entries_[held - 1];
    }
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

void IniCache::remember(const std::string &path, Cached *cached) {
    // A path with a NUL inside is no module's path, and would fool the comparison with one.
    last_ = path.find('\0') == std::string::npos ? cached : nullptr;
    last_path_ = path;
}

const IniFile *IniCache::get(const char *path) {
    // last_path_ holds no NUL (see remember), so strcmp compares it whole.
    if (open_bursts_ > 0 && last_ != nullptr && last_->burst == burst_ && std::strcmp(path, last_path_.c_str()) == 0)
        return last_->readable ? &last_->file : nullptr;
    return get(std::string_view(path));
}

const IniFile *IniCache::get(std::string_view wanted) {
    const auto signature_of = [](const struct stat &info) {
        return Signature{info.st_dev, info.st_ino, info.st_size, static_cast<long long>(info.st_mtim.tv_sec),
                         static_cast<long long>(info.st_mtim.tv_nsec)};
    };
    const auto result = [](const Cached &entry) { return entry.readable ? &entry.file : nullptr; };

    // Looked at already in this burst: taken as it was, at no cost; the file asked for last
    // is known without a look in the map.
    if (open_bursts_ > 0 && last_ != nullptr && last_->burst == burst_ && wanted == last_path_)
        return result(*last_);
    const std::string path(wanted);
    Cached *cached = nullptr;
    for (const Known &known : files_)
        if (known.path == path)
            cached = known.cached.get();
    if (cached != nullptr)
        remember(path, cached);
    if (open_bursts_ > 0 && cached != nullptr && cached->burst == burst_)
        return result(*cached);

    // A file parsed before costs one stat() when it has not changed. One never read, or
    // unreadable last time, is simply opened: the open tells as much as a stat would.
    struct stat info {};
    if (cached != nullptr && cached->readable) {
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && cached->signature == signature_of(info)) {
            cached->burst = burst_;
            return &cached->file;
        }
    }

    // The signature kept is that of the descriptor actually read, so a file replaced
    // between the stat() and the open() is still recognised next time.
    FileDescriptor file;
    std::string text;
    Status read = open_regular_file(path, file, info);
    if (read)
        read = read_all(file.get(), path, info.st_size, text);
    if (cached == nullptr) {
        files_.push_back({path, std::make_unique<Cached>()});
        cached = files_.back().cached.get();
    }
    Cached &entry = *cached;
    remember(path, &entry);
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
