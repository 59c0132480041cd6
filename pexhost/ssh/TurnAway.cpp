// The identification and the disconnect packet of a call turned away before SSH, laid out as
// the transport's binary packets are: length, padding length, payload, padding.
#include "pexhost/ssh/TurnAway.h"

namespace pexhost {
namespace {

void put_u32(std::string &out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFFu);
}

void put_string(std::string &out, std::string_view text) {
    put_u32(out, static_cast<uint32_t>(text.size()));
    out.append(text);
}

std::string description(std::string_view told) {
    std::string text;
    for (const char c : told) {
        const bool blank = c == '\r' || c == '\n' || c == ' ' || c == '\t';
        if (blank) {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x21 && byte <= 0x7E ? c : '?';
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

std::string ssh_disconnect_packet(std::string_view told, SshDisconnect reason) {
    constexpr char disconnect_message = 1; // SSH_MSG_DISCONNECT
    std::string payload(1, disconnect_message);
    put_u32(payload, static_cast<uint32_t>(reason));
    put_string(payload, description(told));
    put_string(payload, ""); // language tag
    // At least 4 bytes of padding, and length, padding length, payload and padding together a
    // multiple of the cipher block, 8 while there is no cipher.
    std::size_t padding = 8 - (4 + 1 + payload.size()) % 8;
    if (padding < 4)
        padding += 8;
    std::string out;
    put_u32(out, static_cast<uint32_t>(1 + payload.size() + padding));
    out += static_cast<char>(padding);
    out += payload;
    out.append(padding, '\0');
    return out;
}

std::string ssh_turn_away_bytes(std::string_view told, SshDisconnect reason) {
    return "SSH-2.0-pexhost\r\n" + ssh_disconnect_packet(told, reason);
}

} // namespace pexhost
