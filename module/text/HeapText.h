// A text on the heap that grows as it is appended to, for the expanded message lines, whose
// length is set by the caller's data. It never throws: a growth that fails leaves the text
// as it was and marks it incomplete, so the module needs no C++ runtime of its own.
#ifndef QUENLOW_MODULE_TEXT_HEAPTEXT_H
#define QUENLOW_MODULE_TEXT_HEAPTEXT_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

class HeapText {
public:
    constexpr HeapText() = default;
    HeapText(const HeapText&) = delete;
    HeapText& operator=(const HeapText&) = delete;
    HeapText(HeapText&& other) noexcept { take(other); }
    HeapText& operator=(HeapText&& other) noexcept {
        if (this != &other) {
            std::free(bytes_);
            take(other);
        }
        return *this;
    }
    ~HeapText() { std::free(bytes_); }

    // Adds text at the end; false, with nothing added, when no memory was left.
    bool append(std::string_view text) {
        // Once allocated, capacity_ is at least size_ + 1.
        if (bytes_ == nullptr || capacity_ - size_ - 1 < text.size()) {
            if (!reserve(text.size())) {
                complete_ = false;
                return false;
            }
        }
        std::memcpy(bytes_ + size_, text.data(), text.size());
        size_ += text.size();
        bytes_[size_] = '\0';
        return true;
    }

    // Empties the text and marks it complete; the memory is kept for the next use.
    void clear() {
        size_ = 0;
        complete_ = true;
        if (bytes_ != nullptr)
            bytes_[0] = '\0';
    }

    // False once an append has failed since the last clear.
    bool complete() const { return complete_; }

    const char* c_str() const { return bytes_ != nullptr ? bytes_ : ""; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return std::string_view(c_str(), size_); }

private:
    // Room for more characters beyond the current ones, and the terminator.
    bool reserve(std::size_t more) {
        if (more > static_cast<std::size_t>(-1) / 2 - size_ - 1)
            return false;
        std::size_t wanted = size_ + more + 1;
        if (wanted < 2 * capacity_)
            wanted = 2 * capacity_;
        if (wanted < MinimumCapacity)
            wanted = MinimumCapacity;
        char* grown = static_cast<char*>(std::realloc(bytes_, wanted));
        if (grown == nullptr)
            return false;
        if (bytes_ == nullptr)
            grown[0] = '\0';
        bytes_ = grown;
        capacity_ = wanted;
        return true;
    }

    void take(HeapText& other) {
        bytes_ = other.bytes_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        complete_ = other.complete_;
        other.bytes_ = nullptr;
        other.size_ = 0;
        other.capacity_ = 0;
        other.complete_ = true;
    }

    static constexpr std::size_t MinimumCapacity = 80;

    char* bytes_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0; // bytes allocated, the terminator's included
    bool complete_ = true;
};

#endif // QUENLOW_MODULE_TEXT_HEAPTEXT_H
