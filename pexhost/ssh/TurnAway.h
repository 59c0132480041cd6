// What an SSH client is sent when the listener turns its call away before any SSH is spoken
// (all nodes busy, too many calls from its address, a banned address): the server's
// identification, then SSH_MSG_DISCONNECT with the reason, as the one packet the transport
// may send in the clear before the key exchange. A client shows that reason ("Received
// disconnect from ...: All 4 nodes are busy ...") instead of "Connection reset by peer".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pexhost {

// The disconnect reason codes of the SSH transport that a turned-away call can have.
enum class SshDisconnect : uint32_t {
    host_not_allowed = 1,      // SSH_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT: a banned address
    by_application = 11,       // SSH_DISCONNECT_BY_APPLICATION: the node cannot take the call
    too_many_connections = 12, // SSH_DISCONNECT_TOO_MANY_CONNECTIONS: busy nodes, slots, limits
};

// "SSH-2.0-pexhost\r\n" and the disconnect packet (no MAC, padded to a block of 8). The text
// is the one a telnet caller is told, in ASCII; its line ends and blanks around it are taken
// off, and any byte outside printable ASCII becomes '?', so the description is valid UTF-8.
std::string ssh_turn_away_bytes(std::string_view told, SshDisconnect reason);

// The disconnect packet alone, for a connection whose identification went out and whose key
// exchange has sent nothing encrypted yet.
std::string ssh_disconnect_packet(std::string_view told, SshDisconnect reason);

} // namespace pexhost
