// The process's memory of the bases whose last-read file it has seen: a set of base paths
// under a mutex, as sessions of one process may read and post from more than one thread.
#include "pexhost/jam/LastReadFiles.h"

#include <pthread.h>

#include <mutex>
#include <set>

namespace pexhost::jam {

namespace {

std::mutex known_mutex;
std::set<std::string> &known_present() {
    static std::set<std::string> paths = [] {
        // A forked child is a process of its own, which has seen no last-read file: the
        // listener that delivered the outbox at its start forks every call's process, and
        // what it saw then says nothing of the files a week later. The mutex is held across
        // the fork, so that the child's is not left locked by a thread it does not have.
        pthread_atfork([] { known_mutex.lock(); }, [] { known_mutex.unlock(); },
                       [] {
                           known_present().clear();
                           known_mutex.unlock();
                       });
        return std::set<std::string>{};
    }();
    return paths;
}

} // namespace

void note_last_read_present(const std::string &base_path) {
    if (base_path.empty() || base_path.front() != '/')
        return;
    const std::lock_guard<std::mutex> lock(known_mutex);
    known_present().insert(base_path);
}

void note_last_read_missing(const std::string &base_path) {
    const std::lock_guard<std::mutex> lock(known_mutex);
    known_present().erase(base_path);
}

bool last_read_known_present(const std::string &base_path) {
    const std::lock_guard<std::mutex> lock(known_mutex);
    return known_present().count(base_path) != 0;
}

} // namespace pexhost::jam
