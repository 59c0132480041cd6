// The owner of an open file descriptor: it closes the descriptor when it goes (which also
// drops any lock taken through it), can hand it on by a move, and gives it up on release().
// Beside it, the two loops every whole-file read and write needs.
#pragma once

#include <string>
#include <string_view>

namespace pexhost {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor &&other) noexcept : descriptor_(other.release()) {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept;
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const noexcept { return descriptor_; }
    bool is_open() const noexcept { return descriptor_ >= 0; }

    // Closes the descriptor held, if any, and holds descriptor instead.
    void reset(int descriptor = -1) noexcept;
    // Gives the descriptor to the caller, who closes it; the owner then holds none.
    int release() noexcept;

private:
    int descriptor_ = -1;
};

// Writes all of bytes to the descriptor, again after EINTR and short writes. False with errno
// set when it cannot (ENOSPC for a write that put nothing); the caller says what and where.
bool write_whole(int descriptor, std::string_view bytes);

// Appends what the descriptor gives up to its end to bytes, again after EINTR. False with
// errno set on a read error.
bool read_whole(int descriptor, std::string &bytes);

} // namespace pexhost
