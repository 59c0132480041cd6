// Bounded flock waits and the holder of a lock. The holder is looked for first with
// F_GETLK, which names the process of a record lock, then in /proc/locks, the only place the
// kernel names the holder of a flock or open-file lock; that list is read more than once
// when it names no holder, since one reading can miss an entry.
#include "pexhost/common/FileLock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace pexhost {

namespace {

// "sleep, user nobody" for a process, as far as /proc tells.
std::string describe_process(long pid, const std::string &kind) {
    std::string text = "process " + std::to_string(pid) + " (" + kind;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) {
        for (char &c : name)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                c = '?';
        text += ", " + name;
    }
    struct stat info {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0) {
        passwd entry{}, *found = nullptr;
        char buffer[1024];
        if (getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
            text += std::string(", user ") + found->pw_name;
        else
            text += ", uid " + std::to_string(info.st_uid);
    }
    return text + ")";
}

// How many times /proc/locks is read before a holder is called unknown. The kernel hands
// the list out a page per read and finds its place again by counting entries, so a lock
// taken away between two reads (on a busy machine SQLite's come and go all the time) moves
// the later entries up, and one of them is in none of the pages: a lock held all along can
// be missing from one reading. Each reading is another chance to see it.
constexpr int proc_locks_readings = 10;

// The holder one reading of /proc/locks names for the file ("" for none): another
// process's write lock first, else its read lock (this process's own locks are no answer
// to "who is in the way").
std::string holder_in_one_reading(const char *device, long self) {
    std::string reader;
    // Lines read "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters have "->".
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, where;
        long pid = 0;
        if (!(fields >> number >> kind) || kind == "->" || !(fields >> advisory >> mode >> pid >> where))
            continue;
        if (where != device || pid <= 0 || pid == self)
            continue;
        const std::string holder = describe_process(pid, kind == "FLOCK"    ? "flock"
                                                         : kind == "OFDLCK" ? "open-file lock"
                                                                            : "record lock");
        if (mode == "WRITE")
            return holder;
        if (reader.empty())
            reader = holder;
    }
    return reader;
}

// The holder /proc/locks names for the file, read again while it names none.
std::string holder_in_proc_locks(const struct stat &info) {
    char device[64];
    std::snprintf(device, sizeof device, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long long>(info.st_ino));
    const long self = static_cast<long>(getpid());
    for (int reading = 0; reading < proc_locks_readings; ++reading)
        if (std::string holder = holder_in_one_reading(device, self); !holder.empty())
            return holder;
    return "an unknown process";
}

} // namespace

bool lock_within(int fd, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string describe_lock_holder(int fd) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK && query.l_pid > 0)
        return describe_process(query.l_pid, "record lock");

    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return "an unknown process";
    return holder_in_proc_locks(info);
}

std::string describe_lock_holder(const std::string &path) {
    // Only stat: opening and closing the file here would drop this process's own record
    // locks on it (SQLite's, for one).
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return "";
    return holder_in_proc_locks(info);
}

} // namespace pexhost
