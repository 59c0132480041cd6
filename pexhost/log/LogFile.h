// The system log: one line per event, stamped with the local time and the node, appended so
// that the lines of nodes writing at once never mix. Text comes in as CP437 (the module's and
// the callers' text) and is written escaped and in UTF-8, so no module or caller text can
// forge a line or put an escape sequence into the file, and the sysop's grep and less read it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ctime>
#include <string>
#include <string_view>

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

namespace pexhost {

// Control bytes (0x00-0x1F, 0x7F) written as \xHH (upper-case hex) and a backslash as \\,
// so no text can start a forged line or carry an escape sequence; bytes 0x80-0xFF are kept
// (CP437).
std::string escape_log_text(std::string_view text);

// "2026-12-22 17:40:01 node 1 " + escaped text in UTF-8 + "\n": the CP437 bytes 0x80-0xFF
// become their glyphs ("\xFE" is "■").
std::string format_log_line(const std::tm &local_time, int node, std::string_view text);

class LogFile {
public:
    explicit LogFile(std::string path);

    // Appends one line stamped with the current local time, after the lines held (see
    // hold). The lines go out in one write(2) on an O_APPEND|O_CREAT descriptor (mode
    // 0644), so lines of concurrent nodes never interleave; a short write or an error is a
    // failure naming the file and the reason. When the file ends in a partial line (a disk
    // that filled, a killed writer), the new line starts after a line end of its own, so it
    // never merges with that part.
    //
    // The descriptor stays open from the first line on; a line costs a lock, a stat of the
    // path, the write and the unlock. A file moved away (logrotate) is left for the one at
    // the path, created when missing; only a file just opened, or one that someone else
    // wrote to since this LogFile's last line, has its last byte looked at.
    Status append(int node, std::string_view text) const;
    // The same with the time given.
    Status append(const std::tm &local_time, int node, std::string_view text) const;

    // Keeps a line, stamped now (or with the time given), to be written ahead of the next
    // line appended, in its one write, or by flush_held: a burst of lines then costs one
    // lock, one look at the file and one write, and no other writer's line comes between
    // them. Until then the line exists in this process only, and is lost if it dies: the
    // caller holds lines briefly, and flushes them before anything that could wait or fail.
    Status hold(int node, std::string_view text);
    Status hold(const std::tm &local_time, int node, std::string_view text);
    // Writes the lines held, if any, in one write; they are gone from the hold either way.
    Status flush_held() const;
    bool holds_lines() const { return !held_.empty(); }

    const std::string &path() const;

    // How long a line waits for the log's lock (another writer's, or a stranger's) before
    // it is written without it: O_APPEND keeps it whole, only the check for a partial last
    // line goes unguarded. The time-out is noted in the log with the lock's holder, once a
    // minute at most; within that minute no line of the process waits again. Zero: never
    // wait (the listener).
    void set_lock_wait(std::chrono::milliseconds wait) { lock_wait_ = wait; }

private:
    // What this LogFile knows of the file it writes to. It changes as lines are written,
    // which does not change the log the LogFile names: hence mutable, behind const append.
    struct OpenFile {
        FileDescriptor descriptor;
        dev_t device = 0;
        ino_t inode = 0;
        bool regular = false;
        // The file's size just after this LogFile's last line, which it ended; -1 when
        // unknown (just opened, or the last write failed or was cut short).
        off_t end = -1;
    };

    // Writes the held lines and then lines, the note of a lock not given in time stamped
    // local_time for node.
    Status write_lines(std::string lines, const std::tm &local_time, int node) const;
    // locked is told how each take of the writers' lock went (a failure: the note to add).
    Status write_line(std::string &line, const std::function<void(const Status &)> &locked) const;
    // Opens the file at the path, creating it, and takes the writers' lock.
    Status open_file(struct stat &info, const std::function<void(const Status &)> &locked) const;
    // Takes the lock within the wait; a failure is the note to add to the log.
    Status lock_for_line(int fd) const;

    std::string path_;
    mutable OpenFile open_;
    // Whole lines not written yet, in the order they were logged. Writing them does not
    // change the log the LogFile names either, so a const append takes them along.
    mutable std::string held_;
    int held_node_ = 0; // the node of the last line held
    std::chrono::milliseconds lock_wait_{2000};
};

} // namespace pexhost
