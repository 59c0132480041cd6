// Slots as open-file-description locks on single bytes: a slot belongs to the open file,
// not to the process, so two checks in one process cannot share one, and closing the file
// (or the process's end) frees it. The count of ended checks is 8 bytes past the last
// possible slot, changed by a holder under a lock of its own bytes.
#include "pexhost/guard/PasswordCheckLimit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>

namespace pexhost {

namespace {
// A waiter tries again after 10 ms, then after twice as long each time up to 50 ms: a turn
// that comes soon is taken soon, and a few hundred waiters of a busy limit, who find a freed
// slot within a millisecond among them all, do not spend the machine on trying.
constexpr auto first_retry_interval = std::chrono::milliseconds(10);
constexpr auto longest_retry_interval = std::chrono::milliseconds(50);
// Past the slots of the largest PasswordChecks.
constexpr off_t ended_checks_offset = 1024;

bool lock_bytes(int file, short type, off_t start, off_t length, bool wait) {
    struct flock bytes {};
    bytes.l_type = type;
    bytes.l_whence = SEEK_SET;
    bytes.l_start = start;
    bytes.l_len = length;
    while (fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &bytes) != 0)
        if (!wait || errno != EINTR)
            return false;
    return true;
}

// The checks ended so far, as the file counts them; 0 before the first.
uint64_t ended_checks(int file) {
    uint64_t count = 0;
    if (pread(file, &count, sizeof count, ended_checks_offset) != static_cast<ssize_t>(sizeof count))
        return 0;
    return count;
}

// Counts one ended check. Only holders wait for the count's lock, each for a read and a
// write, so the wait is short; a count that cannot be written only costs the waiters the
// sight of this check's end.
void count_ended_check(int file) {
    if (!lock_bytes(file, F_WRLCK, ended_checks_offset, sizeof(uint64_t), true))
        return;
    const uint64_t count = ended_checks(file) + 1;
    (void)!pwrite(file, &count, sizeof count, ended_checks_offset);
    lock_bytes(file, F_UNLCK, ended_checks_offset, sizeof(uint64_t), false);
}
} // namespace

int password_check_limit(const LoginSettings &settings) {
    if (settings.password_checks > 0)
        return settings.password_checks;
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0)
        return 1;
    const long long memory = static_cast<long long>(pages) * page_size;
    return static_cast<int>(std::clamp<long long>(memory / 16 / password_check_bytes, 1, 8));
}

PasswordCheckSlot::~PasswordCheckSlot() {
    if (descriptor_ >= 0) {
        count_ended_check(descriptor_);
        close(descriptor_);
    }
}

Status PasswordCheckSlot::take(const std::string &path, int slots, std::chrono::steady_clock::time_point deadline,
                               const PauseFunction &pause, std::chrono::steady_clock::duration stall) {
    if (descriptor_ >= 0)
        return Status::success();
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return Status::failure(path + ": " + std::strerror(errno));
    // Starting at a random slot spreads the waiting nodes over the slots.
    std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    uint64_t ended = stall > stall.zero() ? ended_checks(file) : 0;
    std::chrono::milliseconds retry_interval = first_retry_interval;
    while (true) {
        const int first = static_cast<int>(random() % static_cast<unsigned>(slots));
        for (int i = 0; i < slots; ++i) {
            if (lock_bytes(file, F_WRLCK, (first + i) % slots, 1, false)) {
                descriptor_ = file;
                return Status::success();
            }
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                const int error = errno;
                close(file);
                return Status::failure(path + ": cannot lock: " + std::strerror(error));
            }
        }
        if (stall > stall.zero()) {
            if (const uint64_t now_ended = ended_checks(file); now_ended != ended) {
                ended = now_ended;
                deadline = std::max(deadline, std::chrono::steady_clock::now() + stall);
            }
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        const auto wait = std::min<std::chrono::milliseconds>(
            retry_interval, std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
        retry_interval = std::min(retry_interval * 2, longest_retry_interval);
        if (pause) {
            if (!pause(wait))
                break;
        } else {
            std::this_thread::sleep_for(wait);
        }
    }
    close(file);
    return Status::success();
}

} // namespace pexhost
