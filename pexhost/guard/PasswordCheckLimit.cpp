// Slots as open-file-description locks on single bytes: a slot belongs to the open file,
// not to the process, so two checks in one process cannot share one, and closing the file
// (or the process's end) frees it.
#include "pexhost/guard/PasswordCheckLimit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

namespace pexhost {

namespace {
constexpr auto retry_interval = std::chrono::milliseconds(10);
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
    if (descriptor_ >= 0)
        close(descriptor_);
}

Status PasswordCheckSlot::take(const std::string &path, int slots, std::chrono::steady_clock::time_point deadline,
                               const PauseFunction &pause) {
    if (descriptor_ >= 0)
        return Status::success();
    const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0)
        return Status::failure(path + ": " + std::strerror(errno));
    // Starting at a random slot spreads the waiting nodes over the slots.
    std::minstd_rand random(static_cast<unsigned>(getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    while (true) {
        const int first = static_cast<int>(random() % static_cast<unsigned>(slots));
        for (int i = 0; i < slots; ++i) {
            struct flock slot {};
            slot.l_type = F_WRLCK;
            slot.l_whence = SEEK_SET;
            slot.l_start = (first + i) % slots;
            slot.l_len = 1;
            if (fcntl(file, F_OFD_SETLK, &slot) == 0) {
                descriptor_ = file;
                return Status::success();
            }
            if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
                const int error = errno;
                close(file);
                return Status::failure(path + ": cannot lock: " + std::strerror(error));
            }
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            break;
        const auto wait = std::min<std::chrono::milliseconds>(
            retry_interval, std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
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
