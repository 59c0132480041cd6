// Another process holding byte 0 of a base's .jhr, the way a JAM tool does (a POSIX record
// lock, a writer's or a reader's) or another node of this host does (an OFD lock). Used by
// the JAM tests and the fault tests to make a post wait for the lock.
#pragma once

#include <string>

#include <sys/types.h>

namespace test_support {

class JamLockHolder {
public:
    // command: F_SETLK or F_OFD_SETLK; type: F_WRLCK, or F_RDLCK (taken on a read-only
    // descriptor, as any local user who can read the base can). The child keeps the lock
    // until release() or the end of the holder.
    JamLockHolder(const std::string &jhr_path, int command, short type);
    ~JamLockHolder();
    JamLockHolder(const JamLockHolder &) = delete;
    JamLockHolder &operator=(const JamLockHolder &) = delete;

    bool locked() const { return locked_; }
    pid_t process() const { return child_; }
    void release();

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

} // namespace test_support
