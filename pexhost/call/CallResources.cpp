// The call's working directory and its scratch directory.
#include "pexhost/call/CallResources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace pexhost {

Status WorkingDirectory::enter(const std::string &directory, std::optional<WorkingDirectory> &entered) {
    // An open descriptor, unlike a remembered path, still leads back when the old directory is
    // renamed meanwhile; O_CLOEXEC keeps it out of programs the call starts.
    FileDescriptor previous(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!previous.is_open())
        return Status::failure(std::string("cannot keep the working directory: ") + std::strerror(errno));
    if (chdir(directory.c_str()) != 0)
        return Status::failure("cannot enter " + directory + ": " + std::strerror(errno));
    entered.emplace(WorkingDirectory(std::move(previous)));
    return Status::success();
}

WorkingDirectory::~WorkingDirectory() {
    if (previous_.is_open() && fchdir(previous_.get()) != 0) {
        // Where it was is gone by now: the process stays where the call left it.
    }
}

Status ScratchDirectory::make(const std::string &purpose, std::optional<ScratchDirectory> &made) {
    std::string pattern = "/tmp/pexhost-" + purpose + "-XXXXXX";
    // mkdtemp writes the name it chose over the X's in pattern itself, so pattern holds the real
    // path afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        return Status::failure(std::string("cannot make a scratch directory: ") + std::strerror(errno));
    made.emplace(ScratchDirectory(pattern + "/"));
    return Status::success();
}

ScratchDirectory::~ScratchDirectory() {
    // Empty after a move: without this check the temporary given to emplace in make() would remove
    // the directory just made.
    if (path_.empty())
        return;
    // With an error_code, remove_all reports filesystem errors there instead of throwing out of a
    // destructor.
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

} // namespace pexhost
