// The two encodings a terminal on the other end may speak: code page 437, one byte a
// character as the modules write it, or UTF-8, each CP437 character sent as its glyph. The
// screen renderer, the key decoder and the login dialogue all choose by it.
#pragma once

namespace pexhost {

enum class Encoding { Cp437, Utf8 };

} // namespace pexhost
