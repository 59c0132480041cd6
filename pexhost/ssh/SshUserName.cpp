// UTF-8 decoding of the SSH user name, strict: an overlong form, a surrogate or a broken
// sequence means the name is not UTF-8, and it is taken as the bytes it is.
#include "pexhost/ssh/SshUserName.h"

#include "pexhost/screen/Screen.h"

#include <optional>

namespace pexhost {

namespace {

std::optional<std::u32string> decode_utf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        int length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size())
            return std::nullopt;
        char32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        out += code;
        i += static_cast<std::size_t>(length);
    }
    return out;
}

} // namespace

std::string ssh_user_name_cp437(std::string_view name) {
    const std::optional<std::u32string> decoded = decode_utf8(name);
    if (!decoded)
        return std::string(name);
    std::string out;
    for (const char32_t code : *decoded) {
        if (code < 0x80) {
            out += static_cast<char>(code);
            continue;
        }
        const int byte = cp437_from_code_point(code);
        out += byte < 0 ? '?' : static_cast<char>(byte);
    }
    return out;
}

} // namespace pexhost
