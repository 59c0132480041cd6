// Node status files: "key value" lines, written to a temporary name and renamed over the
// old file. The caller's name and menu are stored escaped, so a name can never add a line.
#include "pexhost/node/NodeStatus.h"

#include "pexhost/common/WholeNumber.h"
#include "pexhost/log/LogFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace pexhost {

namespace {
std::string folder(const std::string &system_directory) {
    std::string path = system_directory;
    // Both `/bbs` and `/bbs/` lead to `/bbs/NODES`. The empty test comes first because back() on
    // an empty string is undefined.
    if (path.empty() || path.back() != '/')
        path += '/';
    return path + node_folder;
}

// Turns a doubled backslash into one and `\xHH` into the byte with that hex value, in one pass
// from left to right. std::stoi throws when no hex digit follows the x, so a caller must be ready
// to catch.
std::string unescape(const std::string &text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The doubled backslash is tested before the hex form: `\\x41` gives a backslash followed
        // by the plain text x41, not a backslash and an A.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            result += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            // For `\x0a` the two digits give 10, a newline. Adding 3 here and 1 in the loop header
            // steps over all four characters.
            result += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            // An escape cut short at the end of the text, such as `\x4`, is copied as it stands.
            result += text[i];
        }
    }
    return result;
}
} // namespace

Status prepare_node_folder(const std::string &system_directory) {
    const std::string path = folder(system_directory);
    // EEXIST says only that something has this name, so the checks below apply to a new folder and
    // an old one alike.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Status::failure("cannot make " + path + ": " + std::strerror(errno));
    // lstat does not follow a symbolic link, so a link put in the folder's place fails the
    // directory test even when it points to a directory.
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return Status::failure("cannot look at " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode))
        return Status::failure(path + " is not a directory");
    if (info.st_uid != geteuid())
        return Status::failure(path + " belongs to another user (uid " + std::to_string(info.st_uid) +
                               "); it must be this user's own");
    // The mask takes in the setuid, setgid and sticky bits, so a folder with mode 02700 is set
    // back to 0700 too.
    if ((info.st_mode & 07777) != 0700 && chmod(path.c_str(), 0700) != 0)
        return Status::failure("cannot make " + path + " private: " + std::strerror(errno));
    return Status::success();
}

std::string node_status_path(const std::string &system_directory, int node) {
    return folder(system_directory) + "/NODE" + std::to_string(node) + ".STATUS";
}

std::string console_socket_path(const std::string &system_directory, int node) {
    return folder(system_directory) + "/NODE" + std::to_string(node) + ".SOCK";
}

// Readers see the old file or the new one, because the rename replaces the name in one step. The
// temporary name is fixed for each node, so a node must have one writer at a time.
Status write_node_status(const std::string &system_directory, const NodeStatus &status) {
    const std::string path = node_status_path(system_directory, status.node);
    const std::string temporary = path + ".new";
    std::ostringstream text;
    // The process line must stay first: read_node_statuses sets the process to 0 on a later bad
    // line, and a process line after that would undo it.
    text << "process " << status.process << "\n"
         << "since " << static_cast<long long>(status.since) << "\n"
         << "caller " << escape_log_text(status.caller) << "\n"
         << "menu " << escape_log_text(status.menu) << "\n"
         << "address " << escape_log_text(status.address) << "\n"
         << "way " << escape_log_text(status.way_in) << "\n"
         << "heard " << static_cast<long long>(status.heard) << "\n";
    const std::string bytes = text.str();
    // O_TRUNC empties a temporary file left by a writer that ended before its rename.
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return Status::failure("cannot write " + temporary + ": " + std::strerror(errno));
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    close(fd);
    // The rename runs only after a complete write, so a short one leaves the published file as it
    // was.
    if (written != static_cast<ssize_t>(bytes.size()) || rename(temporary.c_str(), path.c_str()) != 0)
        return Status::failure("cannot write " + path + ": " + std::strerror(errno));
    return Status::success();
}

void remove_node_status(const std::string &system_directory, int node) {
    unlink(node_status_path(system_directory, node).c_str());
}

// Entry node - 1 belongs to that node. A missing file skips the reading loop and leaves the
// process at 0, which means free.
std::vector<NodeStatus> read_node_statuses(const std::string &system_directory, int nodes) {
    std::vector<NodeStatus> statuses;
    for (int node = 1; node <= nodes; ++node) {
        NodeStatus status;
        status.node = node;
        std::ifstream in(node_status_path(system_directory, node));
        std::string line;
        while (in && std::getline(in, line)) {
            // Only the first blank separates, so `caller Ann Lee` gives the key caller and the
            // value `Ann Lee`.
            const std::size_t blank = line.find(' ');
            if (blank == std::string::npos)
                continue;
            const std::string key = line.substr(0, blank), value = line.substr(blank + 1);
            try {
                // A damaged file (a number that is not one) counts as a free node.
                if (key == "process")
                    status.process = parse_whole_number<pid_t>(value).value_or(0);
                else if (key == "since") {
                    const std::optional<std::time_t> since = parse_whole_number<std::time_t>(value);
                    status.since = since.value_or(0);
                    if (!since)
                        status.process = 0;
                } else if (key == "caller")
                    status.caller = unescape(value);
                else if (key == "menu")
                    status.menu = unescape(value);
                else if (key == "address")
                    status.address = unescape(value);
                else if (key == "way")
                    status.way_in = unescape(value);
                else if (key == "heard")
                    status.heard = parse_whole_number<std::time_t>(value).value_or(0);
            } catch (const std::exception &) {
                status.process = 0;
            }
        }
        // kill(pid, 0) fails with ESRCH once the process is gone.
        if (status.process <= 0 || (kill(status.process, 0) != 0 && errno == ESRCH)) {
            // Starting afresh drops the caller and menu of a call that is over. A process number
            // of 0 or less never reaches kill, which would take it for a process group; a failure
            // other than ESRCH, such as EPERM, still means the process exists.
            status = NodeStatus();
            status.node = node;
        }
        statuses.push_back(status);
    }
    return statuses;
}

NodeStatusFile::NodeStatusFile(std::string system_directory, NodeStatus status, std::ostream &problems)
    : system_directory_(std::move(system_directory)), status_(std::move(status)), problems_(problems) {}

NodeStatusFile::~NodeStatusFile() {
    if (published_)
        remove_node_status(system_directory_, status_.node);
}

void NodeStatusFile::set(std::string caller, std::string menu) {
    status_.caller = std::move(caller);
    status_.menu = std::move(menu);
    publish();
}

// Typing costs at most one write for each new second. Before the first publish the time is not
// kept at all.
void NodeStatusFile::heard(std::time_t now) {
    if (!published_ || now == status_.heard)
        return;
    status_.heard = now;
    publish();
}

void NodeStatusFile::publish() {
    // Set before the write, so the destructor removes the node's file even when this write fails
    // and an older file is still there.
    published_ = true;
    // pexhost nodes reads this file; one that cannot be written is reported, and the call goes on.
    if (Status written = write_node_status(system_directory_, status_); !written)
        problems_ << "pexhost serve: node " << status_.node << ": " << written.message() << "\n";
}

} // namespace pexhost
