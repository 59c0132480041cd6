// The table of the SSH side, the one symbol pexhost-ssh.so exports; the tests that drive SSH
// in their own process link it into themselves.
#include "pexhost/ssh/SshSide.h"

namespace {

std::unique_ptr<pexhost::SshCaller> open_caller(int socket, const std::vector<pexhost::HostKey> &keys,
                                                pexhost::SshTimers timers, const pexhost::SshAlgorithms &algorithms) {
    return std::make_unique<pexhost::SshCaller>(socket, keys, timers, algorithms);
}

constexpr pexhost::SshSide side{
    &pexhost::load_host_keys,         &pexhost::read_host_keys,        &pexhost::read_public_key_line,
    &pexhost::public_key_fingerprint, &pexhost::choose_ssh_algorithms, &open_caller,
};

} // namespace

extern "C" const pexhost::SshSide *pexhost_ssh_side() { return &side; }
