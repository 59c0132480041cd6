// What a call holds while it runs and gives back when it ends, on every way out: the working
// directory the modules resolve their relative file names in, and a scratch directory that
// is removed with everything in it.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

#include <optional>
#include <string>

namespace pexhost {

// The process works in directory while this lives, and goes back to where it was after.
class WorkingDirectory {
public:
    // Fails, naming the directory and why, when the process cannot enter it.
    static Status enter(const std::string &directory, std::optional<WorkingDirectory> &entered);
    WorkingDirectory(WorkingDirectory &&) noexcept = default;
    WorkingDirectory &operator=(WorkingDirectory &&) = delete;
    ~WorkingDirectory();

private:
    explicit WorkingDirectory(FileDescriptor previous) : previous_(std::move(previous)) {}
    FileDescriptor previous_; // the directory it was in, open; closed once back
};

// A new directory under /tmp, named after purpose, removed with its contents when this goes.
class ScratchDirectory {
public:
    static Status make(const std::string &purpose, std::optional<ScratchDirectory> &made);
    ScratchDirectory(ScratchDirectory &&other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    ScratchDirectory &operator=(ScratchDirectory &&) = delete;
    ~ScratchDirectory();

    const std::string &path() const { return path_; } // ends in '/'

private:
    explicit ScratchDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

} // namespace pexhost
