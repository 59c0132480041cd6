// The one temporary directory of the tests, benchmarks and fuzzers: a fresh directory under
// $TMPDIR (or /tmp), removed with everything in it when the object goes, and whole-file
// reads and writes in it and elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

class TemporaryDirectory {
public:
    // A new directory named PREFIX-XXXXXX; throws std::runtime_error when none can be made.
    explicit TemporaryDirectory(const std::string &prefix = "quenlow-test");
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    // The directory, without a trailing separator.
    const std::string &path() const { return path_; }
    // The full path of name in the directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes bytes to name (parents made); returns its full path. Throws when it cannot.
    std::string write(const std::string &name, std::string_view bytes) const;
    // The bytes of name, or "<absent>" when there is no such file (so that a test can tell
    // an empty file from a missing one in one comparison).
    std::string read(const std::string &name) const;

private:
    std::string path_;
};

// The whole contents of a file, or empty when it is not there.
std::string read_file(const std::string &path);
// Replaces the file with bytes.
void write_file(const std::string &path, std::string_view bytes);

} // namespace test_support
