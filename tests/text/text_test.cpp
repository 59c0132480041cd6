// Tests of the text room: the conversion of all 256 CP437 bytes against glibc's own CP437
// conversion and back, the UTF-8 that is refused and why, and the rule for text whose
// encoding nobody recorded.
#include "pexhost/text/CodePage437.h"

#include <gtest/gtest.h>

#include <iconv.h>

#include <optional>
#include <string>

namespace pexhost {
namespace {

using namespace std::string_literals;

std::string every_byte() {
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte)
        bytes += static_cast<char>(byte);
    return bytes;
}

// The text through glibc's iconv, or nullopt when it refused.
std::optional<std::string> iconv_text(const char *to, const char *from, const std::string &text) {
    iconv_t converter = iconv_open(to, from);
    if (converter == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string in = text;
    std::string out(text.size() * 4 + 4, '\0');
    char *in_pointer = in.data(), *out_pointer = out.data();
    size_t in_left = in.size(), out_left = out.size();
    const size_t result = iconv(converter, &in_pointer, &in_left, &out_pointer, &out_left);
    iconv_close(converter);
    if (result == static_cast<size_t>(-1))
        return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

TEST(utf8_from_cp437, every_byte_converts_as_glibc_does_and_comes_back_the_same) {
    const std::string bytes = every_byte();
    const std::string utf8 = utf8_from_cp437(bytes);
    const std::optional<std::string> glibc = iconv_text("UTF-8", "CP437", bytes);
    ASSERT_TRUE(glibc.has_value()) << "glibc's CP437 conversion is missing";
    EXPECT_EQ(utf8, *glibc);
    EXPECT_TRUE(is_utf8(utf8));

    std::string back;
    ASSERT_TRUE(cp437_from_utf8(utf8, back));
    EXPECT_EQ(back, bytes);
    // And glibc reads our UTF-8 back into the same bytes.
    EXPECT_EQ(iconv_text("CP437", "UTF-8", utf8), std::optional<std::string>(bytes));
    // Byte by byte too, so that no byte hides behind its neighbours.
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE(byte);
        const std::string one(1, static_cast<char>(byte));
        std::string again;
        ASSERT_TRUE(cp437_from_utf8(utf8_from_cp437(one), again));
        EXPECT_EQ(again, one);
    }
}

TEST(cp437_from_utf8, converts_what_code_page_437_has_and_names_what_it_refuses) {
    const struct {
        const char *name;
        std::string utf8;
        std::optional<std::string> cp437; // nullopt: refused
        const char *message_part;
    } cases[] = {
        {"plain", "John Caller", "John Caller", ""},
        {"empty", "", "", ""},
        {"latin", "Zoë Nieuw", "Zo\x89 Nieuw"s, ""},
        {"sharp s and box", "ß╔═╗", "\xE1\xC9\xCD\xBB"s, ""},
        {"no-break blank", "\u00A0", "\xFF"s, ""},
        {"controls stay controls", "a\tb\x1b"s, "a\tb\x1b"s, ""},
        {"cyrillic", "Zoё", std::nullopt, "U+0451 at character 3"},
        {"euro", "5 €", std::nullopt, "U+20AC at character 3"},
        {"control glyph", "\u263A", std::nullopt, "U+263A at character 1"},
        {"cp437 bytes", "Zo\x89"s, std::nullopt, "is not UTF-8 (byte 0x89 at character 3)"},
        {"overlong", "\xC1\x81"s, std::nullopt, "not UTF-8"},
        {"surrogate", "\xED\xA0\x80"s, std::nullopt, "not UTF-8"},
        {"cut short", "Bj\xC3"s, std::nullopt, "not UTF-8 (byte 0xC3 at character 3)"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"s, std::nullopt, "not UTF-8"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string cp437 = "untouched";
        const Status converted = cp437_from_utf8(c.utf8, cp437);
        if (c.cp437) {
            ASSERT_TRUE(converted) << converted.message();
            EXPECT_EQ(cp437, *c.cp437);
        } else {
            ASSERT_FALSE(converted);
            EXPECT_NE(converted.message().find(c.message_part), std::string::npos) << converted.message();
            EXPECT_EQ(cp437, "untouched");
        }
        EXPECT_EQ(is_utf8(c.utf8), std::string(c.message_part).find("not UTF-8") == std::string::npos);
    }
}

TEST(cp437_from_either, utf8_with_letters_of_code_page_437_is_converted_and_the_rest_kept) {
    const struct {
        const char *name;
        std::string text;
        std::string cp437;
    } cases[] = {
        {"ascii", "Sam Sysop", "Sam Sysop"},
        {"utf8", "Zoë Nieuw", "Zo\x89 Nieuw"s},
        {"cp437", "Zo\x89 Nieuw"s, "Zo\x89 Nieuw"s},
        {"cp437 box and letter", "\xC9\xCD\xBB\x89"s, "\xC9\xCD\xBB\x89"s},
        // Well-formed UTF-8 that CP437 cannot hold is no UTF-8 name of a caller: kept as bytes.
        {"utf8 outside code page 437", "Zoё", "Zoё"},
        {"byte-order mark kept", "\xEF\xBB\xBFSam"s, "\xEF\xBB\xBFSam"s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cp437_from_either(c.text), c.cp437);
    }
}

} // namespace
} // namespace pexhost
