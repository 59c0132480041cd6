// A directory of its own for one test, removed with everything in it at the end.
// The module's files (QUENLOW.INI, message files, TRASHCAN.CTL) are real files in it.
#ifndef QUENLOW_TESTS_MODULE_TEMPORARYDIRECTORY_H
#define QUENLOW_TESTS_MODULE_TEMPORARYDIRECTORY_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        std::string pattern = testing::TempDir() + "quenlow_module_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    // The directory, without a trailing separator.
    const std::string& path() const { return path_; }

    // Writes bytes to name (relative to the directory, parents created); its full path.
    std::string write(const std::string& name, std::string_view bytes) const {
        const std::filesystem::path file = std::filesystem::path(path_) / name;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream stream(file, std::ios::binary);
        stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!stream) throw std::runtime_error("cannot write " + file.string());
        return file.string();
    }

    // The bytes of name, or "<absent>" when there is no such file.
    std::string read(const std::string& name) const {
        std::ifstream stream(std::filesystem::path(path_) / name, std::ios::binary);
        if (!stream) return "<absent>";
        return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
};

#endif  // QUENLOW_TESTS_MODULE_TEMPORARYDIRECTORY_H
