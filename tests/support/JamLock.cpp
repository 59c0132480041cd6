// A child process that takes the JAM lock of a base and keeps it until told to let go
// (the parent closes the pipe the child waits on).
#include "tests/support/JamLock.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

JamLockHolder::JamLockHolder(const std::string &jhr_path, int command, short type) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0)
        return;
    child_ = fork();
    if (child_ == 0) {
        close(ready[0]);
        close(release[1]);
        int descriptor = open(jhr_path.c_str(), type == F_RDLCK ? O_RDONLY : O_RDWR);
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 1;
        char result = descriptor >= 0 && fcntl(descriptor, command, &lock) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &result, 1);
        char ignored;
        (void)!read(release[0], &ignored, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char result = 'n';
    locked_ = read(ready[0], &result, 1) == 1 && result == 'y';
    close(ready[0]);
}

JamLockHolder::~JamLockHolder() { release(); }

void JamLockHolder::release() {
    if (release_ >= 0)
        close(release_);
    release_ = -1;
    if (child_ > 0)
        waitpid(child_, nullptr, 0);
    child_ = -1;
}

} // namespace test_support
