// The SSH side as the rest of the host reaches it: libssh and libcrypto live in a shared
// object of their own (pexhost-ssh.so), loaded only by what serves SSH callers or reads SSH
// keys, so that a local session and the sysop's other commands do not load them at all.
// The object is found from the running program's own place, never from the current
// directory or the environment.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/ssh/HostKeys.h"
#include "pexhost/ssh/PublicKeyLine.h"
#include "pexhost/ssh/SshAlgorithms.h"
#include "pexhost/ssh/SshCaller.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// The shared object's file name, and the one symbol it exports: a function returning its
// table.
inline constexpr const char *ssh_side_file = "pexhost-ssh.so";
inline constexpr const char *ssh_side_symbol = "pexhost_ssh_side";

// The routines of HostKeys.h, PublicKeyLine.h, SshAlgorithms.h and SshCaller.h that need libssh. The layout
// is the program's and the object's alike: both are built from this header in one build.
struct SshSide {
    Status (*load_host_keys)(const std::string &system_directory, bool rsa, std::vector<HostKey> &keys);
    Status (*read_host_keys)(const std::string &system_directory, std::vector<HostKey> &keys);
    Status (*read_public_key_line)(std::string_view text, PublicKeyLine &key);
    std::string (*public_key_fingerprint)(const std::string &type, const std::string &base64);
    Status (*choose_ssh_algorithms)(const SshAlgorithms &settings, bool rsa_key, SshAlgorithms &chosen);
    // A new SSH caller on the socket, which it takes (SshCaller's constructor).
    std::unique_ptr<SshCaller> (*open_caller)(int socket, const std::vector<HostKey> &keys, SshTimers timers,
                                              const SshAlgorithms &algorithms);
};

// The SSH side: the table linked into the program itself when it has one (the tests that
// drive SSH in their own process), else the shared object loaded once, from beside the
// program (a build tree), then from the installed module directory (PREFIX/lib/pexhost,
// found from PREFIX/bin). A failure says which files were tried and why each would not load.
Status ssh_side(const SshSide *&side);

} // namespace pexhost
