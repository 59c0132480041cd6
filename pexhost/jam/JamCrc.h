// The one checksum a JAM message base uses: for receiver names in the index, message ids,
// passwords and last-read user names. It is a reflected CRC-32 (polynomial 0xEDB88320,
// register started at all ones, no final inversion) over the bytes with A-Z lower-cased.
#pragma once

#include <cstdint>
#include <string_view>

namespace pexhost {

// CRC-32/JAMCRC over the ASCII-lower-cased bytes; bytes 0x80 and up are taken as they are.
// The empty string gives 0xFFFFFFFF, which JAM also uses for "no value".
uint32_t jam_crc(std::string_view bytes);

} // namespace pexhost
