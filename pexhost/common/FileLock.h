// Bounded waits for the advisory locks pexhost shares with other programs, and who holds a
// lock that was not given in time. Nothing here ever waits without a limit: a stranger who
// can open one of the system's files must not be able to freeze the system by locking it.
#pragma once

#include <chrono>
#include <string>

namespace pexhost {

// Takes an exclusive flock(2) lock on fd, trying again every few milliseconds until the
// bound has passed (a bound of zero tries once). True once it is held.
bool lock_within(int fd, std::chrono::milliseconds bound);

// Who holds a lock on the file of fd, for a message: "process 1234 (flock, sleep, user
// nobody)", from F_GETLK for record locks and /proc/locks for flock and open-file locks;
// "an unknown process" when neither names one.
std::string describe_lock_holder(int fd);

// The same for a file by its path, from /proc/locks alone ("" when there is no such file);
// the file is not opened, so the caller's own record locks on it stay.
std::string describe_lock_holder(const std::string &path);

} // namespace pexhost
