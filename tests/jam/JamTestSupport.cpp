// The JAM tests' helpers: files, time zones, little-endian fields and CP437 text.
#include "tests/jam/JamTestSupport.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <iconv.h>

namespace jam_test {

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

TimeZone::TimeZone(const char *zone) {
    const char *old = std::getenv("TZ");
    had_old_ = old != nullptr;
    // The text getenv returned may change when the environment does, so it is copied into old_
    // before setenv runs.
    if (had_old_)
        old_ = old;
    setenv("TZ", zone, 1);
    tzset();
}

TimeZone::~TimeZone() {
    // An unset TZ and an empty one are different states, so a variable that was not there is
    // removed again, not set to "".
    if (had_old_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

uint32_t u32_at(const std::string &bytes, std::size_t offset) {
    uint32_t value = 0;
    // The low byte comes first: 78 56 34 12 in hex gives 0x12345678. at() throws if fewer than
    // four bytes remain at offset.
    for (std::size_t index = 0; index < 4; ++index)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + index))) << (8 * index);
    return value;
}

std::string peer_body(const std::string &jam_text) {
    std::string body = cp437_to_utf8(jam_text);
    for (char &character : body)
        if (character == '\r')
            character = '\n';
    // Drops one line end, so "a\r\r" still gives "a" and one LF.
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    return body;
}

std::string cp437_to_utf8(const std::string &bytes) {
    iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv has no CP437");
    std::string in = bytes;
    // One CP437 byte becomes one character, of at most 4 UTF-8 bytes, so the output cannot run out
    // of room.
    std::string out(bytes.size() * 4 + 4, '\0');
    char *source = in.data();
    char *target = out.data();
    std::size_t source_left = in.size(), target_left = out.size();
    std::size_t result = iconv(converter, &source, &source_left, &target, &target_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1))
        throw std::runtime_error("CP437 conversion failed");
    out.resize(out.size() - target_left);
    return out;
}

} // namespace jam_test
