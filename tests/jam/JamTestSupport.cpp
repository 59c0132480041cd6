// The shared JAM test helpers. The JSON reader is a plain recursive descent over the
// subset JSON lines use (no number exponent tricks needed beyond strtod).
#include "tests/jam/JamTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <iconv.h>
#include <sys/wait.h>

namespace jam_test {

TempDir::TempDir() {
    char pattern[] = "/tmp/jam-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) { return std::filesystem::exists(path); }

TimeZone::TimeZone(const char *zone) {
    const char *old = std::getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_)
        old_ = old;
    setenv("TZ", zone, 1);
    tzset();
}

TimeZone::~TimeZone() {
    if (had_old_)
        setenv("TZ", old_.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

int run_command(const std::string &command, std::string &output) {
    output.clear();
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, got);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

uint32_t u32_at(const std::string &bytes, std::size_t offset) {
    uint32_t value = 0;
    for (std::size_t index = 0; index < 4; ++index)
        value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes.at(offset + index))) << (8 * index);
    return value;
}

const Json &Json::operator[](const std::string &key) const {
    static const Json none;
    auto found = members.find(key);
    return found == members.end() ? none : found->second;
}

namespace {

class Parser {
public:
    explicit Parser(const std::string &input) : input_(input) {}

    bool document(Json &value) {
        if (!parse_value(value))
            return false;
        skip_blanks();
        return position_ == input_.size();
    }

private:
    void skip_blanks() {
        while (position_ < input_.size() && std::string(" \t\r\n").find(input_[position_]) != std::string::npos)
            ++position_;
    }

    bool literal(const char *word) {
        std::string expected(word);
        if (input_.compare(position_, expected.size(), expected) != 0)
            return false;
        position_ += expected.size();
        return true;
    }

    static void append_utf8(std::string &out, uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool hex4(uint32_t &code) {
        if (input_.size() - position_ < 4)
            return false;
        code = 0;
        for (int count = 0; count < 4; ++count) {
            char digit = input_[position_++];
            code <<= 4;
            if (digit >= '0' && digit <= '9') code |= static_cast<uint32_t>(digit - '0');
            else if (digit >= 'a' && digit <= 'f') code |= static_cast<uint32_t>(digit - 'a' + 10);
            else if (digit >= 'A' && digit <= 'F') code |= static_cast<uint32_t>(digit - 'A' + 10);
            else return false;
        }
        return true;
    }

    bool parse_string(std::string &out) {
        if (position_ >= input_.size() || input_[position_] != '"')
            return false;
        ++position_;
        while (position_ < input_.size()) {
            char character = input_[position_++];
            if (character == '"')
                return true;
            if (character != '\\') {
                out.push_back(character);
                continue;
            }
            if (position_ >= input_.size())
                return false;
            char escape = input_[position_++];
            switch (escape) {
            case '"': case '\\': case '/': out.push_back(escape); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t code;
                if (!hex4(code))
                    return false;
                if (code >= 0xD800 && code < 0xDC00) {
                    uint32_t low;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default: return false;
            }
        }
        return false;
    }

    bool parse_value(Json &value) {
        skip_blanks();
        if (position_ >= input_.size())
            return false;
        char first = input_[position_];
        if (first == '{') {
            value.kind = Json::Kind::object;
            ++position_;
            skip_blanks();
            if (position_ < input_.size() && input_[position_] == '}') {
                ++position_;
                return true;
            }
            for (;;) {
                skip_blanks();
                std::string key;
                if (!parse_string(key))
                    return false;
                skip_blanks();
                if (!literal(":"))
                    return false;
                if (!parse_value(value.members[key]))
                    return false;
                skip_blanks();
                if (literal("}"))
                    return true;
                if (!literal(","))
                    return false;
            }
        }
        if (first == '[') {
            value.kind = Json::Kind::array;
            ++position_;
            skip_blanks();
            if (literal("]"))
                return true;
            for (;;) {
                value.items.emplace_back();
                if (!parse_value(value.items.back()))
                    return false;
                skip_blanks();
                if (literal("]"))
                    return true;
                if (!literal(","))
                    return false;
            }
        }
        if (first == '"') {
            value.kind = Json::Kind::string;
            return parse_string(value.text);
        }
        if (literal("true")) {
            value.kind = Json::Kind::boolean;
            value.boolean = true;
            return true;
        }
        if (literal("false")) {
            value.kind = Json::Kind::boolean;
            return true;
        }
        if (literal("null"))
            return true;
        const char *start = input_.c_str() + position_;
        char *end = nullptr;
        value.number = std::strtod(start, &end);
        if (end == start)
            return false;
        value.kind = Json::Kind::number;
        position_ += static_cast<std::size_t>(end - start);
        return true;
    }

    const std::string &input_;
    std::size_t position_ = 0;
};

} // namespace

bool parse_json(const std::string &input, Json &value) {
    value = Json{};
    return Parser(input).document(value);
}

PeerOutcome read_through_peer(const std::string &base, std::vector<Json> &messages, std::string &detail) {
    messages.clear();
    const std::string script = std::string(QUENLOW_SOURCE_DIR) + "/../shared/tools/jam_peer_read.py";
    if (!file_exists(script)) {
        detail = "the peer script " + script + " is missing";
        return PeerOutcome::skipped;
    }
    if (!file_exists("/usr/sbin/jamnntpd")) {
        detail = "jamnntpd is not installed (Debian package jamnntpd, /usr/sbin/jamnntpd)";
        return PeerOutcome::skipped;
    }
    TempDir scratch;
    const std::string errors = scratch.file("stderr");
    std::string output;
    int code = run_command("python3 '" + script + "' --timeout 60 '" + base + "' 2>'" + errors + "'", output);
    if (code == 5) {
        detail = "no private network namespace to run jamnntpd on loopback only: " + read_file(errors);
        return PeerOutcome::skipped;
    }
    if (code != 0) {
        detail = "jam_peer_read.py exited with " + std::to_string(code) + ": " + read_file(errors);
        return PeerOutcome::failed;
    }
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        messages.emplace_back();
        if (!parse_json(line, messages.back())) {
            detail = "unparsable line from the peer: " + line;
            return PeerOutcome::failed;
        }
    }
    return PeerOutcome::read;
}

std::string peer_body(const std::string &jam_text) {
    std::string body = cp437_to_utf8(jam_text);
    for (char &character : body)
        if (character == '\r')
            character = '\n';
    if (!body.empty() && body.back() == '\n')
        body.pop_back();
    return body;
}

std::string cp437_to_utf8(const std::string &bytes) {
    iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv has no CP437");
    std::string in = bytes;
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
