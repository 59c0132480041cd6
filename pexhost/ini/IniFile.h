// The host's INI reader: the parser behind HostReadIniValue and pexhost.ini, and a cache
// that parses a file again only when it has changed on disk. Parsing works on a string,
// so everything but the cache can be used and tested without files.
//
// The syntax, line by line (lines end in LF or CR LF; there is no length limit):
//   - blank lines, and lines whose first non-blank character is ';' or '#', are skipped;
//   - "[name]" opens a section; the name is trimmed of blanks;
//   - "key = value": the key is everything before the first '=', the value everything
//     after it, both trimmed of blanks (space and tab); then one pair of double quotes
//     around the whole value is removed, so quotes keep leading and trailing blanks;
//   - anything else is a problem, recorded with its line number; parsing goes on.
// There are no inline comments: a ';' after a value is part of the value. Bytes 0x80-0xFF
// (code page 437) are kept as they are; key names compare without regard to ASCII case.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <memory>
#include <vector>

#include "pexhost/common/AsciiCase.h" // equal_ignoring_case, as the reader compares keys
#include "pexhost/common/Status.h"

namespace pexhost {

struct IniEntry {
    std::string section;  // name between [ ], blanks trimmed; "" before any section
    int section_line = 0; // line of that section's header; 0 before any section
    std::string key;      // as written, blanks trimmed
    std::string value;    // blanks trimmed, one pair of surrounding quotes removed
    int line = 0;         // 1-based
    bool quoted = false;  // the value was written inside a pair of double quotes
};

struct IniSection {
    std::string name; // blanks trimmed
    int line = 0;     // line of the header
};

// A line that is neither blank, a comment, a section header nor a key = value pair. The
// message quotes the start of the line and says what was expected, without the line number.
struct IniProblem {
    int line = 0;
    std::string message;
};

class IniFile {
public:
    // Never fails: lines that cannot be read are recorded in problems().
    static IniFile parse(std::string_view text);

    // The first entry whose key equals `key` without regard to ASCII case, in whatever
    // section; nullptr if there is none. Valid as long as this IniFile. A look in a hash
    // table of the keys that parse() builds once, so a module's many reads of one file cost
    // a lookup each rather than a walk of the file.
    const IniEntry *find(std::string_view key) const;

    const std::vector<IniEntry> &entries() const { return entries_; }     // in file order
    const std::vector<IniSection> &sections() const { return sections_; } // every header
    const std::vector<IniProblem> &problems() const { return problems_; } // in file order

private:
    std::vector<IniEntry> entries_;
    // Open addressing over the first entry of each key, without regard to case: a slot holds
    // an index into entries_ plus one (0: empty); key_hashes_[i] is entries_[i]'s key's hash.
    std::vector<uint32_t> key_slots_;
    std::vector<uint32_t> key_hashes_;
    std::vector<IniSection> sections_;
    std::vector<IniProblem> problems_;
};

// The text without the blanks (space and tab) at either end, as the reader trims keys,
// values and section names.
std::string_view trim_blanks(std::string_view text);

// Reads a whole regular file into `text`. Fails with "cannot read PATH: REASON" when the
// file cannot be opened or read, or is not a regular file (a directory, a pipe, a device).
Status read_file_text(const std::string &path, std::string &text);

// Parsed files by path. get() looks at the file's size, modification time (nanoseconds),
// inode and device (one stat), and parses it again only when one of them changed.
//
// A module reads its settings in bursts: at its start it reads forty keys of one file in a
// row, and it reads again, if at all, at a later event. Within a burst (while an
// IniCache::Burst lives) each file is looked at on disk only at its first get(), and taken as
// it was for the rest of the burst; outside one, every get() looks. The session makes each
// call into a module one burst, and each wait of the module for a key the start of the
// next (IniCache::next_burst), so a sysop's edit made between two events, or while the
// module waited for the caller, is seen by the next read: what a burst leaves out is an edit
// in the instant a module spends reading without waiting on anything.
class IniCache {
public:
    // A burst of reads, from its construction to its end. Bursts opened within a burst add
    // nothing to it.
    class Burst {
    public:
        explicit Burst(IniCache &cache);
        ~Burst();
        Burst(const Burst &) = delete;
        Burst &operator=(const Burst &) = delete;

    private:
        IniCache &cache_;
    };

    // The parsed file at path; nullptr when it cannot be read. Pointer valid until the
    // next get() for the same path.
    const IniFile *get(std::string_view path);
    // The same for a module's NUL-terminated path, told from the last one in a single pass.
    const IniFile *get(const char *path);
    // Within a burst, the reads that follow are a new burst: each file is looked at again.
    void next_burst() { ++burst_; }
    std::size_t parse_count() const { return parse_count_; } // files parsed so far

private:
    struct Signature {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified_seconds = 0;
        long long modified_nanoseconds = 0;
        bool operator==(const Signature &) const = default;
    };
    struct Cached {
        Signature signature;
        IniFile file;
        bool readable = false;        // false: the file could not be read, file is empty
        unsigned long long burst = 0; // the burst in which the file was last looked at
    };
    // A module reads one or two files: a short list, searched by path, costs less than a map.
    struct Known {
        std::string path;
        std::unique_ptr<Cached> cached; // where last_ points stays put as the list grows
    };
    std::vector<Known> files_;
    // The file the last get() found, which the next read of a burst nearly always asks for.
    void remember(const std::string &path, Cached *cached);
    std::string last_path_;
    Cached *last_ = nullptr;
    std::size_t parse_count_ = 0;
    int open_bursts_ = 0;
    unsigned long long burst_ = 0; // the current burst's number, counting from 1
};

// The host's HostReadIniValue. Copies the value of the first entry named `key` in the file
// at `path` into `destination` as a NUL-terminated text of at most capacity bytes,
// terminator included; a longer value is cut to capacity - 1 bytes. A missing or unreadable
// file, a missing key or a null path or key give the empty text. Nothing is written when
// capacity <= 0 or destination is null.
void read_ini_value(IniCache &cache, const char *path, const char *key, char *destination, int capacity);

} // namespace pexhost
