// Helpers the JAM tests share: a temporary directory, whole-file reads and writes, running
// a peer tool, a small JSON reader for the peer's output, and CP437 to UTF-8.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace jam_test {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string &path);     // empty if missing
void write_file(const std::string &path, const std::string &bytes);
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

// Runs a shell command; output receives its standard output. Returns the exit code, or -1
// when the command could not run or died of a signal.
int run_command(const std::string &command, std::string &output);

// Little-endian u32 at offset of bytes (which must be long enough).
uint32_t u32_at(const std::string &bytes, std::size_t offset);

// A parsed JSON value; only what the peer tool prints is needed.
struct Json {
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;

    const Json &operator[](const std::string &key) const;   // null value if absent
    bool is_null() const { return kind == Kind::null; }
};

// Parses one JSON document; false on any syntax error.
bool parse_json(const std::string &input, Json &value);

// Reads a base through jamnntpd with the shared peer script, one Json per message.
// skipped: the peer cannot run here (the script or /usr/sbin/jamnntpd missing, or no
// private network namespace for it); detail says why. failed: detail holds its errors.
enum class PeerOutcome { read, skipped, failed };
PeerOutcome read_through_peer(const std::string &base, std::vector<Json> &messages, std::string &detail);

// What the peer shows as the body of a JAM text: CP437 decoded, CR line ends as LF, the
// last line end dropped.
std::string peer_body(const std::string &jam_text);

// Decodes CP437 bytes to UTF-8 (as the peer tool reports text).
std::string cp437_to_utf8(const std::string &bytes);

} // namespace jam_test
