// PC colours as ANSI SGR and the screen renderer; the glyphs are the display's own table
// (pexhost/text/CodePage437.h), the controls 0x01-0x1F and 0x7F shown as the PC's glyphs.
#include "pexhost/screen/Screen.h"

#include <cstdlib>
#include <unistd.h>

namespace pexhost {
namespace {

bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The bytes that act on a terminal rather than show: BEL BS TAB LF CR ESC (FF apart).
bool acts(unsigned char byte) {
    return byte == 0x07 || byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0D || byte == 0x1B;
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

std::string cp437_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n' || byte == '\r' || byte == '\t')
            out += c;
        else
            append_utf8(out, cp437_glyph(byte));
    }
    return out;
}

std::string harmless_text(std::string_view cp437, Encoding encoding) {
    std::string out;
    out.reserve(cp437.size());
    for (const char c : cp437) {
        const auto byte = static_cast<unsigned char>(c);
        if (encoding == Encoding::Utf8)
            append_utf8(out, cp437_glyph(byte));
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
            append_utf8(out, cp437_glyph(byte));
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
