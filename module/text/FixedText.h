// A text of fixed capacity for the module's settings, paths and working texts.
// It is always NUL-terminated, never writes past its bytes, and cuts what does not fit;
// assign and append say whether the whole text fitted, for callers to whom a cut matters.
#ifndef QUENLOW_MODULE_TEXT_FIXEDTEXT_H
#define QUENLOW_MODULE_TEXT_FIXEDTEXT_H

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string_view>

template <std::size_t Capacity> class FixedText {
    static_assert(Capacity >= 1, "a text needs room for its terminator");

public:
    // Bytes, the terminator included.
    static constexpr std::size_t capacity = Capacity;

    constexpr FixedText() = default;

    FixedText& operator=(std::string_view text) {
        assign(text);
        return *this;
    }

    // Replaces the text; false when it had to be cut to capacity - 1 characters.
    bool assign(std::string_view text) {
        bytes_[0] = '\0';
        return append(text);
    }

    // Adds to the end; false when the addition had to be cut.
    bool append(std::string_view text) {
        const std::size_t length = size();
        const std::size_t room = Capacity - 1 - length;
        const std::size_t taken = text.size() < room ? text.size() : room;
        std::memcpy(bytes_.data() + length, text.data(), taken);
        bytes_[length + taken] = '\0';
        return taken == text.size();
    }

    // Raw bytes for a writer outside the module (the host's INI reader, snprintf) that is
    // given the capacity; seal() afterwards restores the terminator whatever it did.
    char* destination() { return bytes_.data(); }
    void seal() { bytes_[Capacity - 1] = '\0'; }

    const char* c_str() const { return bytes_.data(); }
    std::size_t size() const { return std::strlen(bytes_.data()); }
    bool empty() const { return bytes_[0] == '\0'; }
    std::string_view view() const { return std::string_view(bytes_.data(), size()); }

    bool operator==(std::string_view text) const { return view() == text; }

private:
    std::array<char, Capacity> bytes_{};
};

// Room for any path the platform can open, terminator included.
#ifdef PATH_MAX
inline constexpr std::size_t PlatformPathCapacity = PATH_MAX;
#else
inline constexpr std::size_t PlatformPathCapacity = 4096;
#endif

using PathText = FixedText<PlatformPathCapacity>;

#endif // QUENLOW_MODULE_TEXT_FIXEDTEXT_H
