// The process's memory of the bases whose last-read file it has seen: a set of base paths
// under a mutex, as sessions of one process may read and post from more than one thread.
#include "pexhost/jam/LastReadFiles.h"

#include <mutex>
#include <set>

namespace pexhost::jam {

namespace {

std::mutex known_mutex;
std::set<std::string> &known_present() {
    static std::set<std::string> paths;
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
