// CP437 glyphs, PC colours as ANSI SGR and the screen renderer. The glyph table is the
// display's own: the controls 0x01-0x1F and 0x7F get the PC's glyphs, which a standard
// CP437 conversion leaves as controls.
#include "pexhost/screen/Screen.h"

#include <array>
#include <cstdlib>
#include <unistd.h>

namespace pexhost {
namespace {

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

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The bytes that act on a terminal rather than show: BEL BS TAB LF CR ESC (FF apart).
bool acts(unsigned char byte) {
    return byte == 0x07 || byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0D ||
           byte == 0x1B;
}

} // namespace

std::string attribute_to_sgr(uint8_t attribute) {
    // PC colour bits (blue 1, green 2, red 4) to ANSI's (red 1, green 2, blue 4).
    static constexpr char ansi_digit[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    std::string sgr = "\x1b[0";
    if (attribute & 0x08)
        sgr += ";1";
    if (attribute & 0x80)
        sgr += ";5";
    sgr += ";3";
    sgr += ansi_digit[attribute & 0x07];
    const int background = (attribute >> 4) & 0x07;
    if (background != 0) {
        sgr += ";4";
        sgr += ansi_digit[background];
    }
    sgr += 'm';
    return sgr;
}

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

std::string cp437_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || byte == '\r' || byte == '\t')
            out += c;
        else
            append_utf8(out, glyphs[byte]);
    }
    return out;
}

std::string harmless_text(std::string_view cp437, Encoding encoding) {
    std::string out;
    out.reserve(cp437.size());
    for (const char c : cp437) {
        const auto byte = static_cast<unsigned char>(c);
        if (encoding == Encoding::Utf8)
            append_utf8(out, glyphs[byte]);
        else
            out += is_control(byte) ? '.' : c;
    }
    return out;
}

ScreenRenderer::ScreenRenderer(ScreenOptions options) : options_(options) {}

std::string ScreenRenderer::text(std::string_view cp437) const {
    std::string out;
    out.reserve(cp437.size());
    for (const char c : cp437) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            if (options_.crlf)
                out += '\r';
            out += '\n';
        } else if (byte == 0x0C) {
            if (options_.color)
                out += "\x1b[2J\x1b[H";
            else
                out += c;
        } else if (options_.encoding == Encoding::Cp437 || acts(byte)) {
            out += c;
        } else {
            append_utf8(out, glyphs[byte]);
        }
    }
    return out;
}

std::string ScreenRenderer::color(uint8_t attribute) const {
    return options_.color ? attribute_to_sgr(attribute) : std::string();
}

const ScreenOptions &ScreenRenderer::options() const { return options_; }

bool want_color(int fd, std::string_view choice) {
    if (choice == "always")
        return true;
    if (choice == "never")
        return false;
    const char *no_color = std::getenv("NO_COLOR");
    if (no_color != nullptr && no_color[0] != '\0')
        return false;
    return isatty(fd) == 1;
}

} // namespace pexhost
