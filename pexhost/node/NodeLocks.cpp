// The listener's and the nodes' record locks. Only F_GETLK looks at a lock held by another
// process, so looking never takes one; the holders never open their lock files a second
// time, since closing any descriptor of a file drops the process's record locks on it.
#include "pexhost/node/NodeLocks.h"

#include "pexhost/common/WholeNumber.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/node/NodeStatus.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <fcntl.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string_view>

namespace pexhost {

namespace {

// Adds a slash only where the directory lacks one, so "/srv/bbs" and "/srv/bbs/" give the same
// folder. Callers put their own "/" before a file name.
std::string folder_path(const std::string &system_directory) {
    std::string path = system_directory;
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + node_folder;
}

// NODEn.LOCK: a node's lock file in the node folder.
bool is_node_lock_name(std::string_view name) {
    // Ten characters is the shortest name with something between NODE and .LOCK, as in NODE7.LOCK.
    // Whether that middle part is a number is left to find_live_nodes.
    return name.size() >= 10 && name.substr(0, 4) == "NODE" && name.substr(name.size() - 5) == ".LOCK";
}

std::string listener_lock_path(const std::string &system_directory) {
    return folder_path(system_directory) + "/SERVE.LOCK";
}

// Start and length stay 0, which for fcntl means the whole file however it grows. F_SETLK does not
// wait: a lock held elsewhere fails at once with EAGAIN or EACCES in errno, which the callers
// read. A child made by fork does not inherit the lock, so the process that is to hold it must
// call this itself.
bool lock_whole_file(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

// The holder of the lock of the file, nullopt when there is none.
Status query_holder(const std::string &path, std::optional<pid_t> &holder) {
    holder.reset();
    // O_NONBLOCK keeps the open from hanging should the path be something like a FIFO. Without
    // O_CREAT, looking at a number leaves no new file behind.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // With no file there can be no lock on it, so this counts as free and not as a failure.
        if (errno == ENOENT)
            return Status::success();
        return Status::failure("cannot look at " + path + ": " + std::strerror(errno));
    }
    struct flock query {};
    // Asks whether a write lock would be refused, which a lock of either kind held by another
    // process would do. The caller's own locks are not reported.
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    const int queried = fcntl(fd, F_GETLK, &query);
    // Kept before close, which may change errno.
    const int error = errno;
    close(fd);
    if (queried != 0)
        return Status::failure("cannot look at the lock of " + path + ": " + std::strerror(error));
    if (query.l_type != F_UNLCK)
        holder = query.l_pid;
    return Status::success();
}

void write_listener_note(int fd, int nodes) {
    const std::string note = "process " + std::to_string(getpid()) + "\nnodes " + std::to_string(nodes) + "\n";
    // Emptied first, so that a shorter note leaves no tail of a longer one. Writing at offset 0
    // lets the same descriptor be used again after a reload. For process 4321 and 8 nodes the file
    // holds "process 4321" and "nodes 8" on two lines.
    if (ftruncate(fd, 0) == 0 && pwrite(fd, note.data(), note.size(), 0) < 0) {
        // The note only informs `pexhost nodes`; the lock itself is what counts.
    }
}

} // namespace

std::string node_lock_path(const std::string &system_directory, int node) {
    return folder_path(system_directory) + "/NODE" + std::to_string(node) + ".LOCK";
}

Status hold_node_lock(const std::string &system_directory, int node) {
    const std::string path = node_lock_path(system_directory, node);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0)
        return Status::failure("cannot open " + path + ": " + std::strerror(errno));
    if (!lock_whole_file(fd)) {
        const int error = errno;
        close(fd);
        return Status::failure("cannot lock " + path + ": " +
                               (error == EAGAIN || error == EACCES
                                    ? std::string("another process holds node ") + std::to_string(node)
                                    : std::string(std::strerror(error))));
    }
    return Status::success(); // fd stays open for the life of the process
}

Status hold_user_place(const std::string &system_directory, uint32_t user_number, int allowed, bool &on_line) {
    on_line = false;
    // The first place that can be locked is taken. With allowed 2, user 7 tries USER7-1.LOCK, then
    // USER7-2.LOCK; if other processes hold both, the loop runs out and on_line becomes true.
    for (int place = 1; place <= allowed; ++place) {
        const std::string path = folder_path(system_directory) + "/USER" + std::to_string(user_number) + "-" +
                                 std::to_string(place) + ".LOCK";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd < 0)
            return Status::failure("cannot open " + path + ": " + std::strerror(errno));
        if (lock_whole_file(fd))
            return Status::success(); // fd stays open for the life of the process
        const int error = errno;
        // No lock of this process is on the file, so closing it drops none.
        close(fd);
        // Only a lock held elsewhere leads on to the next place. Other errors end the search with
        // on_line still false, so a failure is not mistaken for a user already on line.
        if (error != EAGAIN && error != EACCES)
            return Status::failure("cannot lock " + path + ": " + std::strerror(error));
    }
    // With allowed 0 the loop did not run, and the user must not count as on line.
    on_line = allowed > 0;
    return Status::success();
}

Status find_node_holder(const std::string &system_directory, int node, std::optional<pid_t> &holder) {
    return query_holder(node_lock_path(system_directory, node), holder);
}

Status find_live_nodes(const std::string &system_directory, std::map<int, pid_t> &live) {
    live.clear();
    const std::string folder = folder_path(system_directory);
    DIR *directory = opendir(folder.c_str());
    if (directory == nullptr) {
        if (errno == ENOENT) // no listener ever ran here
            return Status::success();
        return Status::failure("cannot read " + folder + ": " + std::strerror(errno));
    }
    Status result = Status::success();
    while (const dirent *entry = readdir(directory)) {
        const std::string name = entry->d_name;
        // This also passes over SERVE.LOCK in the same folder. A listener that opened and closed
        // that file here would drop its own lock.
        if (!is_node_lock_name(name))
            continue;
        // Cuts off NODE and .LOCK, nine characters together: NODE12.LOCK has 11, which leaves the
        // two of "12".
        const std::optional<int> node = parse_whole_number(name.substr(4, name.size() - 9), 1, most_nodes);
        if (!node)
            continue;
        std::optional<pid_t> holder;
        // A lock file left by an ended process has no holder and is not listed. One lock that
        // cannot be looked at fails the whole search, since a list without that node would pass
        // for complete.
        if (Status looked = find_node_holder(system_directory, *node, holder); !looked) {
            result = looked;
            break;
        }
        if (holder)
            live[*node] = *holder;
    }
    closedir(directory);
    return result;
}

Status hold_listener_lock(const std::string &system_directory, int nodes, int &descriptor) {
    const std::string path = listener_lock_path(system_directory);
    // No O_TRUNC: the lock is not yet won, and the file may hold the note of a running listener.
    descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (descriptor < 0)
        return Status::failure("cannot open " + path + ": " + std::strerror(errno));
    if (!lock_whole_file(descriptor)) {
        std::optional<ListenerInfo> running;
        // This opens and closes the lock file again, which costs no lock because this process
        // failed to get one.
        const std::string who = find_listener(system_directory, running) && running
                                    ? " (process " + std::to_string(running->process) + ")"
                                    : std::string();
        return Status::failure("another pexhost serve runs on " + system_directory + who + ", or " + path +
                               " cannot be locked");
    }
    write_listener_note(descriptor, nodes);
    return Status::success();
}

// Goes through the descriptor that holds the lock; opening the file by its path and closing it
// would drop the lock.
void note_listener_nodes(int descriptor, int nodes) { write_listener_note(descriptor, nodes); }

Status find_listener(const std::string &system_directory, std::optional<ListenerInfo> &listener) {
    listener.reset();
    const std::string path = listener_lock_path(system_directory);
    std::optional<pid_t> holder;
    if (Status looked = query_holder(path, holder); !looked)
        return looked;
    if (!holder)
        return Status::success();
    ListenerInfo info;
    // The process comes from the lock itself, not from the note, so an old note cannot name a
    // wrong one.
    info.process = *holder;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        char buffer[128] = {};
        const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
        close(fd);
        // A note that is empty or cannot be read leaves nodes at 0; the listener is still
        // reported, since its lock was seen.
        std::istringstream note(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
        for (std::string key, value; note >> key >> value;)
            if (key == "nodes")
                info.nodes = parse_whole_number(value, 0, most_nodes).value_or(0);
    }
    listener = info;
    return Status::success();
}

void EarlierNodes::adopt(int node, pid_t process) {
    live_[node] = process;
    log_(node, "node " + std::to_string(node) + " is on line in process " + std::to_string(process) +
                   ", not started by this listener: its number stays taken until it ends");
}

Status EarlierNodes::find() {
    std::map<int, pid_t> found;
    if (Status looked = find_live_nodes(system_directory_, found); !looked)
        return looked;
    for (const auto &[node, process] : found)
        adopt(node, process);
    return Status::success();
}

EarlierNodes::EarlierNodes(const std::string &system_directory, Log log)
    : system_directory_(system_directory), log_(std::move(log)),
      watch_(folder_path(system_directory), IN_OPEN | IN_CLOSE | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM) {}

void EarlierNodes::take_events() {
    // Only a node's lock file tells of a node; the listener's own lock, closed by each
    // call's process, and the status files do not.
    if (watch_.take_events([](std::string_view name, uint32_t) { return is_node_lock_name(name); }))
        folder_changed_ = true;
}

void EarlierNodes::refresh() {
    if (!watch_.is_open())
        folder_changed_ = true;
    if (!folder_changed_)
        return;
    // Cleared before the looks below. Numbers known as free are forgotten too, as any of them may
    // have been taken since.
    folder_changed_ = false;
    known_free_.clear();
    for (auto it = live_.begin(); it != live_.end();) {
        std::optional<pid_t> holder;
        // A lock that cannot be looked at keeps the node taken: giving its number could
        // put two callers on one node.
        if (find_node_holder(system_directory_, it->first, holder) && !holder) {
            log_(it->first, "node " + std::to_string(it->first) + " of an earlier listener has ended");
            it = live_.erase(it);
        } else {
            ++it;
        }
    }
}

// Answers from memory where it can and looks at the lock only for a number in neither set. A look
// that fails gives false and is not remembered, so the next call looks again.
bool EarlierNodes::free(int node) {
    if (live_.count(node) != 0)
        return false;
    if (known_free_.count(node) != 0)
        return true;
    std::optional<pid_t> holder;
    if (!find_node_holder(system_directory_, node, holder))
        return false;
    if (holder)
        adopt(node, *holder);
    else
        known_free_.insert(node);
    return !holder;
}

// The nodes stay in live_ after the signal; refresh drops each one once its lock is seen to be
// gone.
void EarlierNodes::signal_all(int signal) const {
    for (const auto &entry : live_)
        kill(entry.second, signal);
}

void EarlierNodes::kill_all() {
    for (const auto &entry : live_) {
        kill(entry.second, SIGKILL);
        log_(entry.first, "node process " + std::to_string(entry.second) + " did not stop; killed");
    }
    // With the entries gone, free looks at the locks of these numbers again instead of refusing
    // them from memory.
    live_.clear();
}

} // namespace pexhost
