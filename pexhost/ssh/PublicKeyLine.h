// A line of an OpenSSH public key file ("TYPE BASE64 [COMMENT]", as id_ed25519.pub holds
// it), read and checked as a key, with the SHA256 fingerprint OpenSSH shows for it. What
// `pexhost user key` stores, and what a caller's offered key is compared with.
#pragma once

#include "pexhost/common/Status.h"

#include <string>
#include <string_view>

namespace pexhost {

struct PublicKeyLine {
    std::string type, base64, comment, fingerprint;
};

// The first line of text that is not blank or a # comment. A type libssh does not know,
// base64 that is not a key of that type, or a private key is refused with what it is.
Status read_public_key_line(std::string_view text, PublicKeyLine &key);

// "SHA256:..." of a key given by its type and base64; empty when it is not a key.
std::string public_key_fingerprint(const std::string &type, const std::string &base64);

} // namespace pexhost
