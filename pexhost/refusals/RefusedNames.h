// The list of refused names (TRASHCAN.CTL in the system directory): one name a line, added
// to by modules when a caller misbehaves, read by the host before it lets a caller in. This
// is its one owner: where it lies, pexhost's lock on it, reading it and matching a name
// against it, and replacing it by a new file renamed into place. Modules append to the list
// without any lock pexhost knows of, so pexhost holds this lock around every call of the
// carrier handlers, and whatever rewrites the list takes it too: no line appended is ever
// lost to a rewrite that read the list before it.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

#include <chrono>
#include <string>
#include <string_view>

namespace pexhost {

// The name key (UserName.h) of the name a line of the list refuses, the line taken without
// its LF; empty for a line that refuses nobody (blank, or only bytes that show as blanks).
// A line is CP437 as the modules write it, or UTF-8 as a sysop's editor may (valid UTF-8
// with a byte above 0x7F is taken as UTF-8); a UTF-8 byte-order mark before it is ignored.
// The login check and every tool that reads or rewrites the list match lines through this.
std::string refused_key(std::string_view line);

// How long pexhost waits for the list's lock: a node's carrier handlers hold it for the
// length of one drop.
constexpr std::chrono::milliseconds list_lock_wait{10000};

// pexhost's lock of a list, held until the object goes.
class ListLock {
public:
    bool held() const { return file_.is_open(); }
    void release() { file_.reset(); }

private:
    friend class RefusedNames;
    FileDescriptor file_;
};

class RefusedNames {
public:
    // The file's name in the system directory, as the modules write it and messages name it.
    static constexpr const char *file_name = "TRASHCAN.CTL";

    // The list of the system directory (which ends in '/').
    static RefusedNames of_system(const std::string &system_directory) {
        return RefusedNames(system_directory + file_name);
    }
    // A list at a path of its own.
    explicit RefusedNames(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }
    // The file's name without its directory, for messages.
    std::string name() const;

    // Whether the name (CP437) is on the list: a line of the file with the same key as the
    // name, so "John  Caller" is refused when John Caller is. A missing file refuses nobody;
    // a file that is there but cannot be read is a failure naming the file and the reason.
    Status find(std::string_view name, bool &refused) const;
    // The same test, with a file that cannot be read refusing everybody: the host cannot
    // tell who is on it, and letting a refused caller in is the worse mistake.
    bool refuses(std::string_view name) const;

    // Whether the login can read the list: a missing list is fine (nobody is refused), but
    // a folder or a device in its place would turn every caller away, and is a failure.
    Status check_readable() const;

    // Takes the lock (a file of its own beside the list, path + ".lock", as the list itself
    // is replaced by each rewrite), waiting no longer than bound; the failure names who
    // holds it.
    Status lock(ListLock &lock, std::chrono::milliseconds bound = list_lock_wait) const;

    // The whole list; a missing file is an empty list.
    Status read(std::string &bytes) const;
    // The length of the file now; 0 when there is none.
    long long size() const;
    // How many lines the bytes beyond size hold that refuse the name: what was appended
    // since the file was that long, while the lock kept every rewrite out.
    int lines_added_since(long long size, std::string_view name) const;

    // Appends the name as a line of its own (after a line end when the last line has none)
    // and syncs the file; a write cut short leaves no part of the name behind where it can.
    Status append(const std::string &name) const;

    // The new list beside the old one (path + ".new"), written and synced to the disk, with
    // the old file's permissions. The old list is not touched; a list that cannot be written
    // (read-only) or a disk too full for the new one is a failure, and the new file is
    // removed.
    Status write_replacement(const std::string &bytes) const;
    // Renames the replacement over the list and syncs the directory, so that the list is the
    // old one or the new one, never a part of either.
    Status put_replacement_in_place() const;
    // Removes a replacement a stopped rewrite left behind (there is none when all went well).
    void remove_replacement() const;

private:
    std::string path_;
};

} // namespace pexhost
