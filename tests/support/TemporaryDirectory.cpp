// mkdtemp under $TMPDIR, and remove_all at the end.
#include "tests/support/TemporaryDirectory.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace test_support {

// Makes a uniquely named directory and reads and writes whole files in binary mode, so bytes pass
// unchanged. The constructor sets path_ once the directory exists; write() and read() join names
// to it, and the destructor deletes the tree, so a path returned by write() is good while the
// object lives.
TemporaryDirectory::TemporaryDirectory(const std::string &prefix) {
    const char *root = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; without that test the directory would be made in the file
    // system's root.
    std::string pattern = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in NUL, and
    // path_ comes from that buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary directory " + pattern);
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryDirectory::write(const std::string &name, std::string_view bytes) const {
    const std::filesystem::path target = std::filesystem::path(path_) / name;
    // Lets name hold folders, such as "a/b.txt".
    std::filesystem::create_directories(target.parent_path());
    std::ofstream stream(target, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream)
        throw std::runtime_error("cannot write " + target.string());
    return target.string();
}

std::string TemporaryDirectory::read(const std::string &name) const {
    std::ifstream stream(std::filesystem::path(path_) / name, std::ios::binary);
    if (!stream)
        return "<absent>";
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string read_file(const std::string &path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, std::string_view bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace test_support
