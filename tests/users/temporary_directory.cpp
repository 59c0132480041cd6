// Per-test directories named after the process and the test, so parallel runs never meet.
#include "temporary_directory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace pexhost {

// Gives a test an empty directory on construction and deletes it with its contents on destruction;
// construct it only while a test runs, since current_test_info is null otherwise.
TemporaryDirectory::TemporaryDirectory() {
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "pexhost-users-" + std::to_string(getpid()) + "-" +
                       test->test_suite_name() + "-" + test->name();
    // Parameterized test names contain slashes, which would make nested directories.
    for (char &c : name)
        if (c == '/')
            c = '_';
    path_ = std::filesystem::path(testing::TempDir()) / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TemporaryDirectory::~TemporaryDirectory() {
    // With an error_code, remove_all reports failure without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_whole_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace pexhost
