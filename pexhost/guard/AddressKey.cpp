// The IPv6 network of an address, by inet_pton and inet_ntop, so that every spelling of one
// address (leading zeros, "::" anywhere) gives one key.
#include "pexhost/guard/AddressKey.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace pexhost {

std::string counted_address(std::string_view address, int prefix_length) {
    const std::string text(address);
    in6_addr bytes{};
    if (inet_pton(AF_INET6, text.c_str(), &bytes) != 1)
        return text;
    char shown[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&bytes)) {
        in_addr v4{};
        static_assert(sizeof v4 == 4);
        std::memcpy(&v4, bytes.s6_addr + 12, 4);
        return inet_ntop(AF_INET, &v4, shown, sizeof shown) != nullptr ? std::string(shown) : text;
    }
    const int bits = prefix_length < 0 ? 0 : prefix_length > 128 ? 128 : prefix_length;
    for (int bit = bits; bit < 128; ++bit)
        bytes.s6_addr[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    if (inet_ntop(AF_INET6, &bytes, shown, sizeof shown) == nullptr)
        return text;
    return bits == 128 ? std::string(shown) : std::string(shown) + "/" + std::to_string(bits);
}

} // namespace pexhost
