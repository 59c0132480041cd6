// The JAM checksum, table-driven. The table is built at compile time from the reflected
// polynomial, so there is no start-up step and no shared state.
#include "pexhost/jam/JamCrc.h"

#include "pexhost/common/AsciiCase.h"

#include <array>

namespace pexhost {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t index = 0; index < 256; ++index) {
        uint32_t value = index;
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
        table[index] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

} // namespace

uint32_t jam_crc(std::string_view bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char character : bytes) {
        const auto byte = static_cast<unsigned char>(ascii_lower(character));
        crc = crc_table[(crc ^ byte) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

} // namespace pexhost
