// Expansion of the ~letter macros of one message line into the caller's data.
// Every other byte is copied unchanged; the result is never cut.
#ifndef QUENLOW_MODULE_MESSAGE_EXPANDMACROS_H
#define QUENLOW_MODULE_MESSAGE_EXPANDMACROS_H

#include <string_view>

#include "module/text/HeapText.h"

// The letters that name a macro, in upper case; either case of each is expanded.
inline constexpr std::string_view MacroLetters = "NFHCYLXBEATSM";

// Returns a new copy of line with each macro ('~' and a letter of MacroLetters, either
// case) replaced by its value, read from the host's data at this moment. A '~'
// before any other character is copied together with that character; a '~' at the end is
// copied alone. The copy is incomplete() only when memory ran out.
HeapText ExpandMacros(std::string_view line);

#endif // QUENLOW_MODULE_MESSAGE_EXPANDMACROS_H
