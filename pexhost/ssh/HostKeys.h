// The SSH host keys of a system directory: made once, at the first start, in files only
// their owner can read, and from then on only ever read, never made again over a file that
// is there. Their fingerprints are what a sysop publishes so callers can check them.
#pragma once

#include "pexhost/common/Status.h"

#include <memory>
#include <string>
#include <vector>

struct ssh_key_struct;

namespace pexhost {

// The key files in the system directory.
inline constexpr const char *ed25519_host_key_file = "ssh_host_ed25519_key";
inline constexpr const char *rsa_host_key_file = "ssh_host_rsa_key";

struct HostKey {
    std::string path;
    std::string type;        // "ssh-ed25519", "ssh-rsa"
    std::string fingerprint; // "SHA256:" and the base64 of the public key's hash, as OpenSSH shows it
    bool made_now = false;   // this start made the file
    std::shared_ptr<ssh_key_struct> key;
};

// The Ed25519 key, and the RSA key with `rsa`, from the system directory (ending in '/').
// A missing file is made (mode 0600, created exclusively); a file that is there must be
// the owner's alone (no group or other bits) and must read as a private key, or nothing
// starts: it is never replaced.
Status load_host_keys(const std::string &system_directory, bool rsa, std::vector<HostKey> &keys);

// The keys that are there, without making any: for `pexhost ssh fingerprints`.
Status read_host_keys(const std::string &system_directory, std::vector<HostKey> &keys);

} // namespace pexhost
