// The SSH user name to CP437, on the text room's conversion: well-formed UTF-8 is converted
// a character at a time, anything else is taken as the bytes it is.
#include "pexhost/ssh/SshUserName.h"

#include "pexhost/text/CodePage437.h"

namespace pexhost {

std::string ssh_user_name_cp437(std::string_view name) {
    if (!is_utf8(name))
        return std::string(name);
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        // Well-formed, so the lead byte gives the character's length.
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::string byte;
        out += convert_utf8_to_cp437(name.substr(i, length), byte) ? byte : "?";
        i += length;
    }
    return out;
}

} // namespace pexhost
