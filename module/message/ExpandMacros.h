// Expansion of the ~letter macros of one message line into the caller's data.
// Every other byte is copied unchanged; the result is never cut.
#ifndef QUENLOW_MODULE_MESSAGE_EXPANDMACROS_H
#define QUENLOW_MODULE_MESSAGE_EXPANDMACROS_H

#include <string_view>

#include "module/text/HeapText.h"

// Returns a new copy of line with each macro ('~' and one of N F H C Y L X B E A T S M,
// either case) replaced by its value, read from the host's data at this moment. A '~'
// before any other character is copied together with that character; a '~' at the end is
// copied alone. The copy is incomplete() only when memory ran out.
HeapText ExpandMacros(std::string_view line);

#endif  // QUENLOW_MODULE_MESSAGE_EXPANDMACROS_H
