// Helpers the JAM tests share beside tests/support (the temporary directory and the peers):
// whole-file reads and writes, a time zone for one scope, little-endian fields, and the
// peer's view of a text (CP437 to UTF-8).
#pragma once

#include "tests/support/TemporaryDirectory.h"

#include <cstdint>
#include <string>

namespace jam_test {

using test_support::read_file; // empty if missing
using test_support::write_file;
bool file_exists(const std::string &path);

// Sets TZ (and tzset) for one scope, then puts the old value back.
class TimeZone {
public:
    explicit TimeZone(const char *zone);
    ~TimeZone();
    TimeZone(const TimeZone &) = delete;
    TimeZone &operator=(const TimeZone &) = delete;

private:
    bool had_old_ = false;
    std::string old_;
};

// Little-endian u32 at offset of bytes (which must be long enough).
uint32_t u32_at(const std::string &bytes, std::size_t offset);

// What the peer shows as the body of a JAM text: CP437 decoded, CR line ends as LF, the
// last line end dropped.
std::string peer_body(const std::string &jam_text);

// Decodes CP437 bytes to UTF-8 (as the peer tool reports text).
std::string cp437_to_utf8(const std::string &bytes);

} // namespace jam_test
