// A fresh directory for one test, under the test temporary directory, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace pexhost {

class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The whole contents of a file, or empty when it is not there.
std::string read_whole_file(const std::string &path);

} // namespace pexhost
