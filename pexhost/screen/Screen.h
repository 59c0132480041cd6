// Screen output for the host: PC text attributes as ANSI colours, CP437 bytes as the glyphs
// a UTF-8 terminal can show, and the renderer that turns a module's screen output into the
// bytes a caller's or the sysop's terminal receives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pexhost/text/CodePage437.h"
#include "pexhost/text/Encoding.h"

namespace pexhost {

// PC text attribute -> ANSI SGR: 0x07 -> "\x1b[0;37m", 0x0F -> "\x1b[0;1;37m",
// 0x1F -> "\x1b[0;1;37;44m". Bit 3 is bright (1), bit 7 blink (5), bits 4-6 the background,
// which is left out when black. PC blue=1 green=2 red=4; ANSI red=1 green=2 blue=4.
std::string attribute_to_sgr(uint8_t attribute);

// Every byte shown as its glyph, except LF, CR and TAB, which are kept: for showing stored
// texts (message bases, dry-run output) on a UTF-8 terminal. Text that is kept as text (the
// log, the user base) goes through the lossless utf8_from_cp437 instead.
std::string cp437_to_utf8(std::string_view text);

// Caller-supplied text made harmless for any terminal: control bytes (0x00-0x1F, 0x7F,
// including ESC) become their glyph in UTF-8, or '.' in CP437, so the host never passes a
// caller's escape sequences raw.
std::string harmless_text(std::string_view cp437, Encoding encoding);

struct ScreenOptions {
    Encoding encoding = Encoding::Utf8;
    bool color = true; // emit SGR for colours, and FF clears the screen
    bool crlf = false; // LF becomes CR LF (telnet and raw terminals)
};

// Turns a module's screen output (CP437 text, attribute changes) into terminal bytes.
class ScreenRenderer {
public:
    explicit ScreenRenderer(ScreenOptions options);

    // BEL, BS, TAB, LF, CR and ESC act in both encodings (module output may carry ANSI).
    // FF clears the screen ("\x1b[2J\x1b[H") when colour is on, else it is passed.
    // Cp437: every other byte is passed as it is, as a CP437 ANSI terminal expects.
    // Utf8: every other byte, controls included, is shown as its glyph.
    // With crlf, each LF becomes CR LF.
    std::string text(std::string_view cp437) const;

    // The SGR for attribute, or "" when colour is off.
    std::string color(uint8_t attribute) const;

    const ScreenOptions &options() const;

private:
    ScreenOptions options_;
};

// Whether output to fd should be coloured. "always" and "never" force it; "auto" (and any
// other choice) means: fd is a terminal and NO_COLOR is unset or empty.
bool want_color(int fd, std::string_view choice);

} // namespace pexhost
