// The CP437 glyph table and the conversions between CP437 and UTF-8. The table is the
// display's own: the controls 0x01-0x1F and 0x7F get the PC's glyphs, which a standard
// CP437 conversion leaves as controls; the text conversion keeps them as controls, so that
// every byte comes back as it went.
#include "pexhost/text/CodePage437.h"

#include <array>
#include <cstdio>

namespace pexhost {
namespace {

// clang-format off
constexpr std::array<char32_t, 256> glyphs = {
    // 0x00-0x1F: a blank, then the PC's control glyphs
    U' ', U'\u263A', U'\u263B', U'\u2665', U'\u2666', U'\u2663', U'\u2660', U'\u2022',
    U'\u25D8', U'\u25CB', U'\u25D9', U'\u2642', U'\u2640', U'\u266A', U'\u266B', U'\u263C',
    U'\u25BA', U'\u25C4', U'\u2195', U'\u203C', U'\u00B6', U'\u00A7', U'\u25AC', U'\u21A8',
    U'\u2191', U'\u2193', U'\u2192', U'\u2190', U'\u221F', U'\u2194', U'\u25B2', U'\u25BC',
    // 0x20-0x7F: ASCII, and the house glyph for DEL
    U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~',
    U'\u2302',
    // 0x80-0xFF
    U'\u00C7', U'\u00FC', U'\u00E9', U'\u00E2', U'\u00E4', U'\u00E0', U'\u00E5', U'\u00E7',
    U'\u00EA', U'\u00EB', U'\u00E8', U'\u00EF', U'\u00EE', U'\u00EC', U'\u00C4', U'\u00C5',
    U'\u00C9', U'\u00E6', U'\u00C6', U'\u00F4', U'\u00F6', U'\u00F2', U'\u00FB', U'\u00F9',
    U'\u00FF', U'\u00D6', U'\u00DC', U'\u00A2', U'\u00A3', U'\u00A5', U'\u20A7', U'\u0192',
    U'\u00E1', U'\u00ED', U'\u00F3', U'\u00FA', U'\u00F1', U'\u00D1', U'\u00AA', U'\u00BA',
    U'\u00BF', U'\u2310', U'\u00AC', U'\u00BD', U'\u00BC', U'\u00A1', U'\u00AB', U'\u00BB',
    U'\u2591', U'\u2592', U'\u2593', U'\u2502', U'\u2524', U'\u2561', U'\u2562', U'\u2556',
    U'\u2555', U'\u2563', U'\u2551', U'\u2557', U'\u255D', U'\u255C', U'\u255B', U'\u2510',
    U'\u2514', U'\u2534', U'\u252C', U'\u251C', U'\u2500', U'\u253C', U'\u255E', U'\u255F',
    U'\u255A', U'\u2554', U'\u2569', U'\u2566', U'\u2560', U'\u2550', U'\u256C', U'\u2567',
    U'\u2568', U'\u2564', U'\u2565', U'\u2559', U'\u2558', U'\u2552', U'\u2553', U'\u256B',
    U'\u256A', U'\u2518', U'\u250C', U'\u2588', U'\u2584', U'\u258C', U'\u2590', U'\u2580',
    U'\u03B1', U'\u00DF', U'\u0393', U'\u03C0', U'\u03A3', U'\u03C3', U'\u00B5', U'\u03C4',
    U'\u03A6', U'\u0398', U'\u03A9', U'\u03B4', U'\u221E', U'\u03C6', U'\u03B5', U'\u2229',
    U'\u2261', U'\u00B1', U'\u2265', U'\u2264', U'\u2320', U'\u2321', U'\u00F7', U'\u2248',
    U'\u00B0', U'\u2219', U'\u00B7', U'\u221A', U'\u207F', U'\u00B2', U'\u25A0', U'\u00A0',
};
// clang-format on

// Decodes the character at text[at], moving at past it; false for a byte that does not
// begin a well-formed UTF-8 sequence there (at is then left as it was).
bool decode_utf8(std::string_view text, std::size_t &at, char32_t &code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        code_point = lead;
        ++at;
        return true;
    }
    std::size_t length;
    char32_t value;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return false;
    }
    if (at + length > text.size())
        return false;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // The shortest form only, no surrogate, nothing above U+10FFFF.
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || (value >= 0xD800 && value <= 0xDFFF) ||
        value > 0x10FFFF)
        return false;
    code_point = value;
    at += length;
    return true;
}

// The CP437 byte of a decoded character, or -1: ASCII and its controls as they are.
int cp437_byte(char32_t code_point) {
    if (code_point < 0x80)
        return static_cast<int>(code_point);
    return cp437_from_code_point(code_point);
}

// The text for a message, quoted: well-formed characters as they are, a control as its
// glyph and C1 controls as U+FFFD, a byte that is not UTF-8 as its CP437 glyph; so that
// nothing in it acts on the terminal that shows the message.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t at = 0;
    while (at < text.size()) {
        char32_t code_point = 0;
        if (!decode_utf8(text, at, code_point))
            code_point = glyphs[static_cast<unsigned char>(text[at++])];
        else if (code_point < 0x20 || code_point == 0x7F)
            code_point = glyphs[code_point];
        else if (code_point >= 0x80 && code_point <= 0x9F)
            code_point = 0xFFFD;
        append_utf8(out, code_point);
    }
    return out + "\"";
}

} // namespace

char32_t cp437_glyph(uint8_t byte) { return glyphs[byte]; }

int cp437_from_code_point(char32_t code_point) {
    if (code_point >= 0x20 && code_point < 0x7F)
        return static_cast<int>(code_point);
    for (int byte = 0x80; byte <= 0xFF; ++byte)
        if (glyphs[byte] == code_point)
            return byte;
    return -1;
}

void append_utf8(std::string &out, char32_t code_point) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
        code_point = 0xFFFD;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

std::string utf8_from_cp437(std::string_view cp437) {
    std::string out;
    out.reserve(cp437.size());
    for (const char c : cp437) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80)
            out += c;
        else
            append_utf8(out, glyphs[byte]);
    }
    return out;
}

Status cp437_from_utf8(std::string_view utf8, std::string &cp437) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t at = 0;
    for (std::size_t character = 1; at < utf8.size(); ++character) {
        char32_t code_point = 0;
        const std::size_t begin = at;
        if (!decode_utf8(utf8, at, code_point)) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(utf8[begin]));
            return Status::failure(quoted(utf8) + " is not UTF-8 (byte " + code + " at character " +
                                   std::to_string(character) + ")");
        }
        const int byte = cp437_byte(code_point);
        if (byte < 0) {
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(code_point));
            return Status::failure(quoted(utf8) + " has a character that code page 437 does not have (" + code +
                                   " at character " + std::to_string(character) + ")");
        }
        out += static_cast<char>(byte);
    }
    cp437 = std::move(out);
    return Status::success();
}

bool convert_utf8_to_cp437(std::string_view utf8, std::string &cp437) {
    cp437.clear();
    cp437.reserve(utf8.size());
    std::size_t at = 0;
    while (at < utf8.size()) {
        char32_t code_point = 0;
        if (!decode_utf8(utf8, at, code_point))
            return false;
        const int byte = cp437_byte(code_point);
        if (byte < 0)
            return false;
        cp437 += static_cast<char>(byte);
    }
    return true;
}

bool is_utf8(std::string_view bytes) {
    std::size_t at = 0;
    char32_t code_point = 0;
    while (at < bytes.size())
        if (!decode_utf8(bytes, at, code_point))
            return false;
    return true;
}

std::string cp437_from_either(std::string_view text) {
    bool ascii = true;
    for (const char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string converted;
    if (!ascii && cp437_from_utf8(text, converted))
        return converted;
    return std::string(text);
}

} // namespace pexhost
