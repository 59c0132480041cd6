// The carrier-loss handler: the allowed-menu test, the choice of language, then the log
// line, the TRASHCAN.CTL line and Expire as switched on, and last the message to the caller.
// Its steps run in this fixed order on every call; only the expanded lines use the heap.
#include "module/handlers/OnCarrierLost.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "module/host/Host.h"
#include "module/message/MessageFile.h"
#include "module/settings/ModuleSettings.h"
#include "module/settings/Version.h"

namespace {

// How long the list's lock is waited for: anyone who can open TRASHCAN.CTL can lock it,
// and a caller's punishment must not wait on a stranger.
constexpr int TrashcanLockTries = 500; // of 10 ms each: 5 seconds
constexpr long TrashcanLockPauseNanoseconds = 10000000L;

bool LockWithinBound(int file) {
    for (int attempt = 0; attempt < TrashcanLockTries; ++attempt) {
        if (::flock(file, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        const timespec pause{0, TrashcanLockPauseNanoseconds};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

// How many times /proc/locks is read before the holder is given up. The kernel hands the
// list out a page per read and finds its place again by counting entries, so a lock taken
// away between two reads (on a busy machine they come and go all the time) moves the later
// entries up and one of them is in none of the pages: a lock held all along can be missing
// from one reading.
constexpr int ProcLocksReadings = 10;

// The process one reading of /proc/locks names as holding a lock on the file; 0 for none.
long HolderInOneReading(const struct stat& info) {
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr)
        return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = "";
        long pid = 0;
        unsigned int major_number = 0, minor_number = 0;
        unsigned long long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" and fails here.
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_number, &minor_number, &inode) == 5 &&
            major_number == major(info.st_dev) && minor_number == minor(info.st_dev) && inode == info.st_ino)
            holder = pid;
    }
    std::fclose(locks);
    return holder;
}

// The process that holds a lock on the file, from F_GETLK (record locks) or /proc/locks
// (flock locks), read again while it names none; 0 when neither names one.
long LockHolder(int file) {
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    if (::fcntl(file, F_GETLK, &query) == 0 && query.l_type != F_UNLCK && query.l_pid > 0)
        return query.l_pid;
    struct stat info {};
    if (::fstat(file, &info) != 0)
        return 0;
    long holder = 0;
    for (int reading = 0; holder == 0 && reading < ProcLocksReadings; ++reading)
        holder = HolderInOneReading(info);
    return holder;
}

// Appends the caller's name and a line end to TRASHCAN.CTL in the system directory, as one
// write on a descriptor opened for appending, so that nodes writing at once never mix their
// lines. A path the platform cannot name, or a file that cannot be opened, gets no line.
// The file stays a list of whole lines whatever happens: a last line left without its end
// (by an earlier full disk, or by another program) gets one before the name, and a write
// that fails part-way, on a full disk, is taken back. The lock keeps the look at the last
// byte, the write and the taking back of one node apart from another's; closing the file
// drops it. That is six calls when the lock is free: open, lock, fstat, one byte read,
// write, close. A lock not given within 5 seconds is logged with its holder, and the name
// is then appended without it: the one write keeps the line whole, only the check for a cut
// last line and the taking back go unguarded.
void AddCallerToTrashcan() {
    PathText path;
    if (!path.assign(HostSysPath()) || !path.append("TRASHCAN.CTL"))
        return;
    const int file = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (file < 0)
        return;
    const bool locked = LockWithinBound(file);
    if (!locked) {
        HostLog(HostLogKindNormal,
                "TRASHCAN.CTL stayed locked for 5 seconds (by process %ld); %s is added without the lock",
                LockHolder(file), HostUserName());
    }
    struct stat info {};
    const bool known = ::fstat(file, &info) == 0;
    char last = '\n';
    if (known && info.st_size > 0 && ::pread(file, &last, 1, info.st_size - 1) != 1)
        last = '\n';

    FixedText<80> line; // a line end, the name (at most 35 characters), a line end
    const bool whole = (last == '\n' || line.append("\n")) && line.append(HostUserName()) && line.append("\n");
    if (whole) {
        const std::size_t length = std::strlen(line.c_str());
        const ssize_t written = ::write(file, line.c_str(), length);
        if (written > 0 && static_cast<std::size_t>(written) != length && known && locked &&
            ::ftruncate(file, info.st_size) != 0) {
            // Nothing more can be done for the list; the name is simply not added.
        }
    }
    ::close(file);
}

} // namespace

std::int16_t OnCarrierLost() noexcept {
    // 1. Allowed-menu test. Both sides are upper-cased; the stored entries stay so. A
    //    menu name of more than 79 characters is cut to 79 here and matches no entry.
    FixedText<80> menuText;
    for (auto& entry : ModuleSettings.AllowDrop) {
        menuText = HostMenuName();
        menuText = UpperCaseCopy(menuText);
        entry = UpperCaseCopy(entry).view();
        if (entry.view() == menuText.view())
            return 0;
    }

    // 2. Language index: the first LangDesc entry equal to the caller's language, exact
    //    case. When none is, the caller gets the message of language 1.
    const std::string_view language = HostUserLanguage();
    std::size_t languageIndex = 0;
    while (languageIndex < NumberedKeyCount && !(ModuleSettings.LangDesc[languageIndex] == language)) {
        ++languageIndex;
    }
    if (languageIndex == NumberedKeyCount)
        languageIndex = 0;

    // 3. Log line, with the menu name in the host's own letter case.
    if (ModuleSettings.LogToPB == 1) {
        HostLog(HostLogKindNormal, "Vardell %s \xFE %s Dropped Carrier in %s!", ModuleVersion, HostUserName(),
                HostMenuName());
    }

    // 4. TRASHCAN.CTL: the same name is added again on every event.
    if (ModuleSettings.AddToTrashcan == 1)
        AddCallerToTrashcan();

    // 5. Expire before the message is read, so that ~L shows the new L value.
    if (ModuleSettings.Expire == 1)
        HostSetUserLevel(HostUserExpiryLevel());

    // 6. The message, begun with line 0 even when no line was read.
    LoadMessageFile(ModuleSettings.MsgFile[languageIndex].c_str());
    HostMsgBegin(MessageLines[0].c_str());
    for (std::int16_t line = 1; line < MessageLineCount; ++line) {
        HostMsgAppend(MessageLines[static_cast<std::size_t>(line)].c_str());
    }
    FixedText<80> signature;
    std::snprintf(signature.destination(), signature.capacity, "\xFE\xFE\xFE Quenlow %s \xFE\xFE\xFE", ModuleVersion);
    HostMsgAppend(signature.c_str());
    HostPostMessage(ModuleSettings.MsgFrom.c_str(), HostUserName(), ModuleSettings.MsgSubject.c_str(),
                    ModuleSettings.MsgArea, ModuleSettings.MsgPrivate);
    return 1;
}
