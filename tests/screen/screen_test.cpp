// Tests of the screen room: colours against a formula of their own, glyphs against glibc's
// CP437 conversion, and renderer transcripts for every combination of options.
#include "pexhost/screen/Screen.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <iconv.h>
#include <optional>
#include <stdlib.h>
#include <unistd.h>

namespace pexhost {
namespace {

// PC colour number -> ANSI colour number, by swapping the red and blue bits.
int ansi_colour(int pc) { return ((pc & 1) << 2) | (pc & 2) | ((pc & 4) >> 2); }

// All 256 attributes are checked against a string built here from the bits: 0x08 for bright, 0x80
// for blinking, the low three for the text colour and bits 4 to 6 for the background.
TEST(attribute_to_sgr, every_attribute_follows_the_bit_layout) {
    for (int attribute = 0; attribute < 256; ++attribute) {
        SCOPED_TRACE(attribute);
        // The leading 0 resets what an earlier sequence set, so each attribute stands by itself.
        std::string expected = "\x1b[0";
        if (attribute & 0x08)
            expected += ";1";
        if (attribute & 0x80)
            expected += ";5";
        // For 0x4E the text colour is PC 6, which swaps to ANSI 3 and gives 33; the background is
        // PC 4, which swaps to 1 and gives 41.
        expected += ";" + std::to_string(30 + ansi_colour(attribute & 7));
        // A black background gets no code, since the reset has already put the default one back:
        // 0x07 is just "0;37".
        if ((attribute >> 4) & 7)
            expected += ";" + std::to_string(40 + ansi_colour((attribute >> 4) & 7));
        expected += "m";
        EXPECT_EQ(attribute_to_sgr(static_cast<uint8_t>(attribute)), expected);
    }
}

// Written out by hand, so that a mistake shared by the formula above and the code under test still
// shows.
TEST(attribute_to_sgr, known_attributes) {
    const struct {
        uint8_t attribute;
        const char *expected;
    } cases[] = {
        {0x07, "\x1b[0;37m"},      {0x0F, "\x1b[0;1;37m"},   {0x1F, "\x1b[0;1;37;44m"},
        {0x00, "\x1b[0;30m"},      {0x01, "\x1b[0;34m"},     {0x04, "\x1b[0;31m"},
        {0x4E, "\x1b[0;1;33;41m"}, {0x8C, "\x1b[0;1;5;31m"}, {0xFF, "\x1b[0;1;5;37;47m"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(int(c.attribute));
        EXPECT_EQ(attribute_to_sgr(c.attribute), c.expected);
    }
}

// One byte through glibc's CP437 -> UTF-8 conversion, or nullopt if it refused.
std::optional<std::string> iconv_cp437(unsigned char byte) {
    iconv_t converter = iconv_open("UTF-8", "CP437");
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    char in[1] = {static_cast<char>(byte)};
    // A single code point takes at most four bytes in UTF-8, so eight are enough.
    char out[8] = {};
    char *in_pointer = in, *out_pointer = out;
    size_t in_left = 1, out_left = sizeof out;
    const size_t result = iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left);
    // Closed before the result is looked at, so the converter is released on both ways out.
    iconv_close(converter);
    if (result == static_cast<size_t>(-1))
        return std::nullopt;
    // iconv has moved out_pointer past the last byte it wrote, which makes it the end of the text.
    return std::string(out, out_pointer);
}

TEST(cp437_glyph, printable_bytes_match_glibc_iconv) {
    // Checked once up front. Without the converter the loop would report the same cause for each
    // of its 223 bytes.
    ASSERT_TRUE(iconv_cp437('A').has_value()) << "glibc's CP437 conversion is missing";
    for (int byte = 0x20; byte <= 0xFF; ++byte) {
        if (byte == 0x7F)
            continue; // iconv keeps DEL a control; the display shows the house glyph
        SCOPED_TRACE(byte);
        std::string ours;
        append_utf8(ours, cp437_glyph(static_cast<uint8_t>(byte)));
        // Compared as optionals: a byte that iconv refuses gives nullopt, which equals no text, so
        // it fails instead of being passed over.
        EXPECT_EQ(std::optional<std::string>(ours), iconv_cp437(static_cast<unsigned char>(byte)));
    }
}

TEST(cp437_glyph, control_bytes_show_the_pc_glyphs) {
    // Indexed by the byte. Byte 0 has no picture of its own and shows as a blank.
    constexpr char32_t expected[32] = {
        0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
        0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
        0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    };
    for (int byte = 0; byte < 32; ++byte) {
        SCOPED_TRACE(byte);
        EXPECT_EQ(cp437_glyph(static_cast<uint8_t>(byte)), expected[byte]);
    }
    EXPECT_EQ(cp437_glyph(0x7F), U'\u2302');
}

TEST(cp437_from_code_point, finds_printable_bytes_and_refuses_control_glyphs) {
    for (int byte = 0x20; byte <= 0xFF; ++byte) {
        if (byte == 0x7F)
            continue;
        SCOPED_TRACE(byte);
        // The result is wide enough to keep byte 0xFF (255) apart from the -1 that means no such
        // byte.
        EXPECT_EQ(cp437_from_code_point(cp437_glyph(static_cast<uint8_t>(byte))), byte);
    }
    // The glyph exists in the table, but giving its byte back would let ordinary text turn into a
    // control byte.
    EXPECT_EQ(cp437_from_code_point(U'\u263A'), -1); // the glyph of 0x01
    EXPECT_EQ(cp437_from_code_point(U'\u2302'), -1); // the glyph of 0x7F
    EXPECT_EQ(cp437_from_code_point(U'\u20AC'), -1); // not in CP437
    EXPECT_EQ(cp437_from_code_point(0x0A), -1);
}

TEST(append_utf8, encodes_every_length_and_replaces_invalid_code_points) {
    // The values sit in pairs on either side of each change of length, such as 0x7FF with two
    // bytes and 0x800 with three. Both ends of the surrogate range and the first value past
    // 0x10FFFF become U+FFFD.
    const struct {
        char32_t code_point;
        const char *expected;
    } cases[] = {
        {0x41, "A"},
        {0x7F, "\x7f"},
        {0x80, "\xc2\x80"},
        {0x7FF, "\xdf\xbf"},
        {0x800, "\xe0\xa0\x80"},
        {0xFFFF, "\xef\xbf\xbf"},
        {0x10000, "\xf0\x90\x80\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
        {0xD800, "\xef\xbf\xbd"},
        {0xDFFF, "\xef\xbf\xbd"},
        {0x110000, "\xef\xbf\xbd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(uint32_t(c.code_point));
        // The text already there shows that the function appends and does not overwrite.
        std::string out = "x";
        append_utf8(out, c.code_point);
        EXPECT_EQ(out, std::string("x") + c.expected);
    }
}

TEST(cp437_to_utf8, keeps_line_controls_and_shows_the_rest_as_glyphs) {
    using namespace std::string_literals;
    EXPECT_EQ(cp437_to_utf8("Hi\r\n\t\xc9\xcd\xbb"s), "Hi\r\n\t╔═╗");
    // The literal has the s suffix because it contains a NUL, which would cut a plain one short.
    // ESC turns into an arrow, so the sequence is shown and does not act.
    EXPECT_EQ(cp437_to_utf8("\x1b[2J\x01\x7f\x00\xff"s), "←[2J☺⌂ \u00a0");
    EXPECT_EQ(cp437_to_utf8(""), "");
}

TEST(harmless_text, no_control_byte_survives_in_either_encoding) {
    using namespace std::string_literals;
    // UTF-8 can show a control byte's glyph. In CP437 that glyph has the same byte as the control
    // itself, so a full stop takes its place. Line ends and tabs are replaced too, unlike in
    // cp437_to_utf8.
    const struct {
        const char *name;
        std::string input, utf8, cp437;
    } cases[] = {
        {"escape sequence", "\x1b[2J\x1b]0;title\x07", "←[2J←]0;title•", ".[2J.]0;title."},
        {"line controls", "a\r\nb\tc\b", "a♪◙b○c◘", "a..b.c."},
        {"nul and del", "x\x00y\x7f"s, "x y⌂", "x.y."},
        {"cp437 art", "\xdb\xb0 Ok \xfe", "█░ Ok ■", "\xdb\xb0 Ok \xfe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(harmless_text(c.input, Encoding::Utf8), c.utf8);
        EXPECT_EQ(harmless_text(c.input, Encoding::Cp437), c.cp437);
    }
}

TEST(screen_renderer, transcripts_for_every_option) {
    // A module's output: text, a box, an ANSI sequence, the acting controls, a form feed,
    // and controls that do not act.
    const std::string output = "\xc9\xcd\xbb Hi\x1b[1;33mYo\x07\b\tA\r\nB\x0c\x01\x1a\x7f\xff\n";
    // With colour a form feed becomes clear screen and cursor home; without it the byte passes as
    // it is. With crlf each LF gets a CR, even after one that is there already, so "\r\n" becomes
    // "\r\r\n". The module's own ANSI sequence passes in all eight rows.
    const struct {
        Encoding encoding;
        bool color, crlf;
        std::string expected;
    } cases[] = {
        {Encoding::Utf8, true, false, "╔═╗ Hi\x1b[1;33mYo\x07\b\tA\r\nB\x1b[2J\x1b[H☺→⌂\u00a0\n"},
        {Encoding::Utf8, true, true, "╔═╗ Hi\x1b[1;33mYo\x07\b\tA\r\r\nB\x1b[2J\x1b[H☺→⌂\u00a0\r\n"},
        {Encoding::Utf8, false, false, "╔═╗ Hi\x1b[1;33mYo\x07\b\tA\r\nB\x0c☺→⌂\u00a0\n"},
        {Encoding::Utf8, false, true, "╔═╗ Hi\x1b[1;33mYo\x07\b\tA\r\r\nB\x0c☺→⌂\u00a0\r\n"},
        {Encoding::Cp437, true, false, "\xc9\xcd\xbb Hi\x1b[1;33mYo\x07\b\tA\r\nB\x1b[2J\x1b[H\x01\x1a\x7f\xff\n"},
        {Encoding::Cp437, true, true, "\xc9\xcd\xbb Hi\x1b[1;33mYo\x07\b\tA\r\r\nB\x1b[2J\x1b[H\x01\x1a\x7f\xff\r\n"},
        {Encoding::Cp437, false, false, output},
        {Encoding::Cp437, false, true, "\xc9\xcd\xbb Hi\x1b[1;33mYo\x07\b\tA\r\r\nB\x0c\x01\x1a\x7f\xff\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.encoding == Encoding::Utf8 ? "utf8" : "cp437") + (c.color ? " color" : " plain") +
                     (c.crlf ? " crlf" : " lf"));
        const ScreenRenderer renderer(ScreenOptions{c.encoding, c.color, c.crlf});
        EXPECT_EQ(renderer.text(output), c.expected);
        // Without colour the sequence is empty, so a caller can write it out unconditionally.
        EXPECT_EQ(renderer.color(0x1F), c.color ? "\x1b[0;1;37;44m" : "");
    }
}

// Sets or clears an environment variable for one test and puts it back afterwards.
class EnvironmentVariable {
public:
    // The old value is copied, because the pointer from getenv need not stay valid once the
    // variable is changed. A null value unsets the variable.
    EnvironmentVariable(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvironmentVariable() {
        // An empty optional means the variable was not set before, which differs from set but
        // empty, and so it is removed again.
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; a literal does.
    const char *name_;
    std::optional<std::string> old_;
};

TEST(want_color, follows_the_choice_the_terminal_and_no_color) {
    // A pseudo-terminal gives the test a real terminal even where it runs without one. O_NOCTTY
    // keeps it from becoming the controlling terminal of the process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    // The other end can be opened only after it has been granted and unlocked.
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int not_terminal = pipe_ends[1];

    // NO_COLOR counts only when it is not empty, and only for "auto": "always" gives colour in
    // spite of it, even on a pipe.
    const struct {
        const char *name;
        const char *no_color; // nullptr: unset
        int fd;
        const char *choice;
        bool expected;
    } cases[] = {
        {"auto on a terminal", nullptr, terminal, "auto", true},
        {"auto on a pipe", nullptr, not_terminal, "auto", false},
        {"auto with NO_COLOR", "1", terminal, "auto", false},
        {"auto with NO_COLOR empty", "", terminal, "auto", true},
        {"always on a pipe", nullptr, not_terminal, "always", true},
        {"always with NO_COLOR", "1", not_terminal, "always", true},
        {"never on a terminal", nullptr, terminal, "never", false},
        {"unknown choice is auto", nullptr, not_terminal, "sometimes", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one round of the loop, so each row starts from the environment the test was
        // run in.
        const EnvironmentVariable no_color("NO_COLOR", c.no_color);
        EXPECT_EQ(want_color(c.fd, c.choice), c.expected);
    }
    close(terminal);
    close(master);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}

} // namespace
} // namespace pexhost
