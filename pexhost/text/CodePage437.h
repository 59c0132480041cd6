// Code page 437 and UTF-8: the one table of the 256 CP437 bytes and their Unicode glyphs,
// and the lossless conversion between the two encodings. Callers' terminals, the modules
// and their files speak CP437; the sysop's shell, the log and the user base speak UTF-8, and
// text crosses between them only through these routines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pexhost/common/Status.h"

namespace pexhost {

// The glyph of a CP437 byte for display: 0x20-0xFF as glibc's CP437 conversion gives them,
// except 0x7F, which is the house glyph; 0x01-0x1F the PC's control glyphs; 0x00 a blank.
char32_t cp437_glyph(uint8_t byte);

// The printable CP437 byte (0x20-0x7E, 0x80-0xFF) whose glyph is code_point, or -1 when
// there is none. The control glyphs (0x01-0x1F, 0x7F) are never matched: as bytes they
// would act, not show.
int cp437_from_code_point(char32_t code_point);

// Appends code_point as UTF-8; a surrogate or a value above U+10FFFF becomes U+FFFD.
void append_utf8(std::string &out, char32_t code_point);

// CP437 text as UTF-8 text, every byte kept: 0x00-0x7F are the same code points (the
// controls stay controls, as in glibc's CP437), 0x80-0xFF their glyphs. Lossless:
// cp437_from_utf8 gives back the same bytes for all 256.
std::string utf8_from_cp437(std::string_view cp437);

// UTF-8 text as CP437: U+0000-U+007F are the same bytes, every other character the byte
// whose glyph it is. Fails, leaving cp437 untouched, on bytes that are not UTF-8 and on a
// character that code page 437 does not have; the message names it and its position, e.g.
// "\"Zo\u0451\" has a character that code page 437 does not have (U+0451 at character 3)".
Status cp437_from_utf8(std::string_view utf8, std::string &cp437);

// The same without a message, for secrets: cp437 gets at most utf8.size() bytes, reserved
// beforehand so that no copy is left behind in memory the caller cannot wipe; false (cp437
// then holds the part converted) on the first byte or character that cannot be converted.
bool convert_utf8_to_cp437(std::string_view utf8, std::string &cp437);

// Whether the bytes are well-formed UTF-8 (no overlong form, surrogate or value above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// Text whose encoding nobody recorded (a line a sysop's editor or an older pexhost wrote)
// as CP437: well-formed UTF-8 with a byte above 0x7F whose every character code page 437
// has is taken as UTF-8 and converted; anything else is taken as CP437 already and kept.
// A real CP437 text is rarely well-formed UTF-8 at all (a box-drawing or Greek byte would
// have to lead each pair), and then seldom decodes to characters CP437 has.
std::string cp437_from_either(std::string_view text);

} // namespace pexhost
