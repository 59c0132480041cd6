// The algorithms an SSH caller's client may choose from: by default only those that audits
// of SSH servers pass today (the curve25519 key exchange, the AEAD ciphers, the
// encrypt-then-MAC MACs, Ed25519 and RSA with SHA-2 host keys), or the lists the sysop set
// in [SSH], each name checked at the start against what this server can offer.
#pragma once

#include "pexhost/common/Status.h"

#include <string>

struct ssh_bind_struct;

namespace pexhost {

// Comma-separated names, in the order of preference, as OpenSSH writes them; an empty list
// stands for the default.
struct SshAlgorithms {
    std::string key_exchange; // KexAlgorithms
    std::string ciphers;      // Ciphers
    std::string macs;         // MACs
    std::string host_keys;    // HostKeyAlgorithms
};

// What a server with these host keys offers when nothing is set.
SshAlgorithms default_ssh_algorithms(bool rsa_key);

// The sysop's lists (an empty one takes the default) checked and made plain (no blanks, no
// repeats): each name must be one this server offers, a host key algorithm must have its
// key (rsa_key), and no list may end up empty. A failure names the key and the algorithm,
// and says what may be given.
Status choose_ssh_algorithms(const SshAlgorithms &settings, bool rsa_key, SshAlgorithms &chosen);

// Sets the lists on a libssh bind; a failure says which list libssh refused.
Status apply_ssh_algorithms(ssh_bind_struct *bind, const SshAlgorithms &algorithms);

} // namespace pexhost
