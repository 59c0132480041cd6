// Key names and terminal byte sequences turned into PC BIOS key codes. One table of the
// named keys with their plain, Shift, Ctrl and Alt codes serves both; letters, digits and
// punctuation take their scan codes from the US keyboard layout.
#include "pexhost/keys/Keys.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/text/CodePage437.h"

#include <array>

namespace pexhost {
namespace {

struct NamedKey {
    std::string_view name;
    uint16_t plain, shift, ctrl, alt;
};

// The codes INT 16h gives for each key; where a modifier makes no code of its own (Shift
// with a cursor key, Ctrl with Esc) the plain code stands.
constexpr std::array<NamedKey, 27> named_keys = {{
    {"esc", 0x011B, 0x011B, 0x011B, 0x0100},       {"enter", 0x1C0D, 0x1C0D, 0x1C0A, 0x1C00},
    {"space", 0x3920, 0x3920, 0x3920, 0x3920},     {"tab", 0x0F09, 0x0F00, 0x9400, 0xA500},
    {"backspace", 0x0E08, 0x0E08, 0x0E7F, 0x0E00}, {"f1", 0x3B00, 0x5400, 0x5E00, 0x6800},
    {"f2", 0x3C00, 0x5500, 0x5F00, 0x6900},        {"f3", 0x3D00, 0x5600, 0x6000, 0x6A00},
    {"f4", 0x3E00, 0x5700, 0x6100, 0x6B00},        {"f5", 0x3F00, 0x5800, 0x6200, 0x6C00},
    {"f6", 0x4000, 0x5900, 0x6300, 0x6D00},        {"f7", 0x4100, 0x5A00, 0x6400, 0x6E00},
    {"f8", 0x4200, 0x5B00, 0x6500, 0x6F00},        {"f9", 0x4300, 0x5C00, 0x6600, 0x7000},
    {"f10", 0x4400, 0x5D00, 0x6700, 0x7100},       {"f11", 0x8500, 0x8700, 0x8900, 0x8B00},
    {"f12", 0x8600, 0x8800, 0x8A00, 0x8C00},       {"up", 0x4800, 0x4800, 0x8D00, 0x9800},
    {"down", 0x5000, 0x5000, 0x9100, 0xA000},      {"left", 0x4B00, 0x4B00, 0x7300, 0x9B00},
    {"right", 0x4D00, 0x4D00, 0x7400, 0x9D00},     {"home", 0x4700, 0x4700, 0x7700, 0x9700},
    {"end", 0x4F00, 0x4F00, 0x7500, 0x9F00},       {"pgup", 0x4900, 0x4900, 0x8400, 0x9900},
    {"pgdn", 0x5100, 0x5100, 0x7600, 0xA100},      {"ins", 0x5200, 0x5200, 0x9200, 0xA200},
    {"del", 0x5300, 0x5300, 0x9300, 0xA300},
}};

const NamedKey *find_named_key(std::string_view name) {
    for (const NamedKey &key : named_keys)
        if (key.name == name)
            return &key;
    return nullptr;
}

const NamedKey &named_key(std::string_view name) { return *find_named_key(name); }

enum Modifier { None = 0, Shift = 1, Alt = 2, Ctrl = 4 };

// Alt wins over Ctrl and Ctrl over Shift, as in the BIOS's own translation.
uint16_t with_modifiers(const NamedKey &key, int modifiers) {
    if (modifiers & Alt)
        return key.alt;
    if (modifiers & Ctrl)
        return key.ctrl;
    if (modifiers & Shift)
        return key.shift;
    return key.plain;
}

constexpr std::array<uint8_t, 26> letter_scan = {
    0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
    0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,
};

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// The scan code of the key that types the printable ASCII character c on a US keyboard.
uint8_t scan_of_printable(unsigned char c) {
    if (is_letter(c))
        return letter_scan[ascii_lower(static_cast<char>(c)) - 'a'];
    if (c >= '1' && c <= '9')
        return static_cast<uint8_t>(0x02 + (c - '1'));
    switch (c) {
    case '0':
    case ')': return 0x0B;
    case '!': return 0x02;
    case '@': return 0x03;
    case '#': return 0x04;
    case '$': return 0x05;
    case '%': return 0x06;
    case '^': return 0x07;
    case '&': return 0x08;
    case '*': return 0x09;
    case '(': return 0x0A;
    case '-':
    case '_': return 0x0C;
    case '=':
    case '+': return 0x0D;
    case '[':
    case '{': return 0x1A;
    case ']':
    case '}': return 0x1B;
    case ';':
    case ':': return 0x27;
    case '\'':
    case '"': return 0x28;
    case '`':
    case '~': return 0x29;
    case '\\':
    case '|': return 0x2B;
    case ',':
    case '<': return 0x33;
    case '.':
    case '>': return 0x34;
    case '/':
    case '?': return 0x35;
    default: return 0x39; // space
    }
}

// The code of one byte 0x00-0x7F typed on its own (ESC apart).
uint16_t code_of_byte(unsigned char byte) {
    switch (byte) {
    case 0x00: return 0x0300; // Ctrl-@ is Ctrl-2
    case 0x08: return 0x2308; // Ctrl-H; Backspace sends 7F
    case 0x09: return named_key("tab").plain;
    case 0x0A: return 0x240A; // Ctrl-J
    case 0x0D: return named_key("enter").plain;
    case 0x1B: return named_key("esc").plain;
    case 0x1C: return 0x2B1C; // Ctrl-backslash
    case 0x1D: return 0x1B1D; // Ctrl-]
    case 0x1E: return 0x071E; // Ctrl-^ is Ctrl-6
    case 0x1F: return 0x0C1F; // Ctrl-_ is Ctrl-minus
    case 0x7F: return named_key("backspace").plain;
    default: break;
    }
    if (byte < 0x20)
        return static_cast<uint16_t>(letter_scan[byte - 1] << 8 | byte);
    return static_cast<uint16_t>(scan_of_printable(byte) << 8 | byte);
}

// The code of Alt with the key that sends byte; a key without an Alt code of its own keeps
// its plain code.
uint16_t alt_code_of_byte(unsigned char byte) {
    switch (byte) {
    case 0x09: return named_key("tab").alt;
    case 0x0D: return named_key("enter").alt;
    case 0x7F: return named_key("backspace").alt;
    case ' ': return named_key("space").alt;
    default: break;
    }
    if (byte < 0x20)
        return code_of_byte(byte);
    const uint8_t scan = scan_of_printable(byte);
    // The top row (1..0, minus, equals) has Alt codes of its own, 78..83.
    if (scan >= 0x02 && scan <= 0x0D)
        return static_cast<uint16_t>((0x78 + scan - 0x02) << 8);
    return static_cast<uint16_t>(scan << 8);
}

std::optional<uint16_t> parse_number(std::string_view text) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() < 2) {
        return std::nullopt; // a single digit names the digit key
    }
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > 0xFFFF)
            return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

} // namespace

std::optional<uint16_t> bios_key_from_name(std::string_view name) {
    const std::string lowered = ascii_lowered(name);
    std::string_view rest = lowered;

    int modifiers = None;
    for (const auto &[prefix, modifier] :
         {std::pair<std::string_view, int>{"shift-", Shift}, {"ctrl-", Ctrl}, {"alt-", Alt}}) {
        if (rest.starts_with(prefix)) {
            rest.remove_prefix(prefix.size());
            modifiers = modifier;
            break;
        }
    }

    if (rest.size() == 1) {
        const auto c = static_cast<unsigned char>(rest[0]);
        if (is_letter(c)) {
            const uint16_t scan = static_cast<uint16_t>(letter_scan[c - 'a'] << 8);
            switch (modifiers) {
            case Shift: return static_cast<uint16_t>(scan | (c - 'a' + 'A'));
            case Ctrl: return static_cast<uint16_t>(scan | (c - 'a' + 1));
            case Alt: return scan;
            default: return static_cast<uint16_t>(scan | c);
            }
        }
        if (is_digit(c)) {
            if (modifiers == Alt)
                return alt_code_of_byte(c);
            if (modifiers == None)
                return code_of_byte(c);
            return std::nullopt;
        }
    }
    if (const NamedKey *key = find_named_key(rest))
        return with_modifiers(*key, modifiers);
    if (modifiers == None)
        return parse_number(rest);
    return std::nullopt;
}

TerminalKeyDecoder::TerminalKeyDecoder(Encoding encoding) : encoding_(encoding) {}

void TerminalKeyDecoder::ground(unsigned char byte, std::vector<uint16_t> &keys) {
    if (byte == 0x1B) {
        state_ = State::Escape;
    } else if (byte < 0x80) {
        keys.push_back(code_of_byte(byte));
    } else if (encoding_ == Encoding::Cp437) {
        keys.push_back(byte);
    } else if (byte >= 0xC2 && byte <= 0xDF) {
        state_ = State::Utf8;
        code_point_ = byte & 0x1F;
        continuation_bytes_ = 1;
        utf8_length_ = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
        state_ = State::Utf8;
        code_point_ = byte & 0x0F;
        continuation_bytes_ = 2;
        utf8_length_ = 3;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
        state_ = State::Utf8;
        code_point_ = byte & 0x07;
        continuation_bytes_ = 3;
        utf8_length_ = 4;
    }
    // Any other byte is no start of a UTF-8 character: dropped.
}

// Control sequences the console sends: cursor and editing keys, F keys, Shift-Tab, each
// with an optional xterm modifier parameter (1 + Shift 1 + Alt 2 + Ctrl 4).
void TerminalKeyDecoder::finish_sequence(std::vector<uint16_t> &keys) {
    const std::string sequence = std::move(sequence_);
    sequence_.clear();
    state_ = State::Ground;

    const char final_byte = sequence.back();
    if (sequence.size() == 3 && sequence[1] == '[') { // Linux console F1-F5: ESC [ [ A..E
        if (final_byte >= 'A' && final_byte <= 'E')
            keys.push_back(named_keys[5 + (final_byte - 'A')].plain);
        return;
    }

    // Parameters: numbers separated by ';'; anything else makes the sequence unknown.
    std::vector<int> parameters(1, -1);
    for (const char c : std::string_view(sequence).substr(1, sequence.size() - 2)) {
        if (c == ';') {
            parameters.push_back(-1);
        } else if (c >= '0' && c <= '9') {
            int &value = parameters.back();
            value = value < 0 ? 0 : value;
            if (value < 1000)
                value = value * 10 + (c - '0');
        } else {
            return;
        }
    }
    if (parameters.size() > 2)
        return;
    const int modifier_parameter = parameters.size() == 2 ? parameters[1] : -1;
    const int modifiers = modifier_parameter >= 1 ? (modifier_parameter - 1) & 7 : None;

    const NamedKey *key = nullptr;
    if (final_byte == '~' && sequence[0] == '[') {
        switch (parameters[0]) {
        case 1:
        case 7: key = &named_key("home"); break;
        case 2: key = &named_key("ins"); break;
        case 3: key = &named_key("del"); break;
        case 4:
        case 8: key = &named_key("end"); break;
        case 5: key = &named_key("pgup"); break;
        case 6: key = &named_key("pgdn"); break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: key = &named_keys[5 + (parameters[0] - 11)]; break; // F1-F5
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: key = &named_keys[10 + (parameters[0] - 17)]; break; // F6-F10
        case 23: key = &named_key("f11"); break;
        case 24: key = &named_key("f12"); break;
        default: break;
        }
    } else if (parameters[0] == -1 || parameters[0] == 1) {
        switch (final_byte) {
        case 'A': key = &named_key("up"); break;
        case 'B': key = &named_key("down"); break;
        case 'C': key = &named_key("right"); break;
        case 'D': key = &named_key("left"); break;
        case 'H': key = &named_key("home"); break;
        case 'F': key = &named_key("end"); break;
        case 'P': key = &named_key("f1"); break;
        case 'Q': key = &named_key("f2"); break;
        case 'R': key = &named_key("f3"); break;
        case 'S': key = &named_key("f4"); break;
        case 'Z':
            if (sequence[0] == '[') {
                keys.push_back(named_key("tab").shift);
                return;
            }
            break;
        default: break;
        }
    }
    if (key != nullptr)
        keys.push_back(with_modifiers(*key, modifiers));
}

std::vector<uint16_t> TerminalKeyDecoder::feed(std::string_view bytes) {
    // A sequence longer than any key's is not a key's: dropped rather than kept growing.
    constexpr std::size_t longest_sequence = 16;
    std::vector<uint16_t> keys;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (state_) {
        case State::Ground: ground(byte, keys); break;
        case State::Escape:
            if (byte == '[' || byte == 'O') {
                state_ = State::Sequence;
                sequence_.assign(1, static_cast<char>(byte));
            } else if (byte == 0x1B) {
                keys.push_back(named_key("esc").plain); // the new ESC stays pending
            } else if (byte >= 0x80) {
                keys.push_back(named_key("esc").plain);
                state_ = State::Ground;
                ground(byte, keys);
            } else {
                keys.push_back(alt_code_of_byte(byte));
                state_ = State::Ground;
            }
            break;
        case State::Sequence:
            if (sequence_ == "[" && byte == '[') {
                sequence_ += '[';
            } else if (sequence_.size() == 2 && sequence_ == "[[") {
                sequence_ += static_cast<char>(byte);
                finish_sequence(keys);
            } else if (byte >= 0x20 && byte <= 0x3F) {
                sequence_ += static_cast<char>(byte);
                if (sequence_.size() > longest_sequence) {
                    sequence_.clear();
                    state_ = State::Discard;
                }
            } else if (byte >= 0x40 && byte <= 0x7E) {
                sequence_ += static_cast<char>(byte);
                finish_sequence(keys);
            } else {
                // A control or non-ASCII byte cuts the sequence off; it counts on its own.
                sequence_.clear();
                state_ = State::Ground;
                ground(byte, keys);
            }
            break;
        case State::Discard: // the rest of an overlong sequence, up to its final byte
            if (byte >= 0x40 && byte <= 0x7E) {
                state_ = State::Ground;
            } else if (byte < 0x20 || byte > 0x7E) {
                state_ = State::Ground;
                ground(byte, keys);
            }
            break;
        case State::Utf8:
            if (byte >= 0x80 && byte <= 0xBF) {
                code_point_ = code_point_ << 6 | (byte & 0x3F);
                if (--continuation_bytes_ == 0) {
                    state_ = State::Ground;
                    std::string encoded;
                    append_utf8(encoded, code_point_);
                    const int character = cp437_from_code_point(code_point_);
                    // An overlong form re-encodes shorter: dropped.
                    if (character >= 0 && encoded.size() == static_cast<std::size_t>(utf8_length_))
                        keys.push_back(static_cast<uint16_t>(character));
                }
            } else {
                state_ = State::Ground;
                ground(byte, keys);
            }
            break;
        }
    }
    return keys;
}

std::vector<uint16_t> TerminalKeyDecoder::flush() {
    std::vector<uint16_t> keys;
    if (state_ == State::Escape)
        keys.push_back(named_key("esc").plain);
    else if (state_ == State::Sequence && sequence_.size() == 1)
        keys.push_back(alt_code_of_byte(static_cast<unsigned char>(sequence_[0])));
    state_ = State::Ground;
    sequence_.clear();
    continuation_bytes_ = 0;
    return keys;
}

} // namespace pexhost
