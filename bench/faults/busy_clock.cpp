// A library the load benchmark preloads into every pexhost it starts, to clock the time spent
// in SQLite's busy handler: it takes the place of sqlite3_busy_timeout with a handler that
// waits as SQLite's own does (the same steps of 1 to 100 ms, the same limit), and of
// sqlite3_busy_handler with the given handler wrapped in a clock. At the end of the process
// the total time spent waiting goes, in microseconds, as one line onto the file
// PEXHOST_BUSY_CLOCK names.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::atomic<int64_t> waited_microseconds{0};

// SQLite's own steps (sqliteDefaultBusyCallback): the delay of the nth wait and the total
// waited before it.
constexpr int delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
constexpr int totals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
constexpr int steps = static_cast<int>(sizeof delays / sizeof delays[0]);

int clocked_wait(void *limit, int count) {
    const int timeout = static_cast<int>(reinterpret_cast<intptr_t>(limit));
    int delay, prior;
    if (count < steps) {
        delay = delays[count];
        prior = totals[count];
    } else {
        delay = delays[steps - 1];
        prior = totals[steps - 1] + delay * (count - (steps - 1));
    }
    if (prior + delay > timeout) {
        delay = timeout - prior;
        if (delay <= 0)
            return 0;
    }
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    waited_microseconds +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return 1;
}

// A handler given to sqlite3_busy_handler, and its argument, called through the clock.
struct Clocked {
    int (*handler)(void *, int);
    void *argument;
};

int clocked_call(void *clocked, int count) {
    const auto &given = *static_cast<const Clocked *>(clocked);
    const auto start = std::chrono::steady_clock::now();
    const int again = given.handler(given.argument, count);
    waited_microseconds +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return again;
}

using BusyHandlerFunction = int (*)(sqlite3 *, int (*)(void *, int), void *);

BusyHandlerFunction sqlite_busy_handler() {
    static const auto real = reinterpret_cast<BusyHandlerFunction>(dlsym(RTLD_NEXT, "sqlite3_busy_handler"));
    return real;
}

struct Report {
    ~Report() {
        const char *path = std::getenv("PEXHOST_BUSY_CLOCK");
        if (path == nullptr)
            return;
        const std::string line = std::to_string(waited_microseconds.load()) + "\n";
        const int file = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (file < 0)
            return;
        if (::write(file, line.data(), line.size()) < 0) {
            // Nothing to do: the benchmark sees a line missing and says so.
        }
        ::close(file);
    }
} report;

} // namespace

extern "C" int sqlite3_busy_timeout(sqlite3 *database, int milliseconds) {
    if (milliseconds <= 0)
        return sqlite_busy_handler()(database, nullptr, nullptr);
    return sqlite_busy_handler()(database, clocked_wait, reinterpret_cast<void *>(static_cast<intptr_t>(milliseconds)));
}

extern "C" int sqlite3_busy_handler(sqlite3 *database, int (*handler)(void *, int), void *argument) {
    if (handler == nullptr)
        return sqlite_busy_handler()(database, nullptr, nullptr);
    // One per call, kept to the end of the process: a session sets its handler once.
    return sqlite_busy_handler()(database, clocked_call, new Clocked{handler, argument});
}
