// `pexhost ssh fingerprints`: the SSH host keys' fingerprints, for the sysop to publish so
// that callers can check the key their client is shown at the first call. It reads the keys
// and never makes one: only `pexhost serve` does, at its first start with SSH.
#include "pexhost/cli/Arguments.h"
#include "pexhost/commandline/CommandLine.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/ssh/SshSide.h"

#include <iostream>

namespace pexhost {

namespace {

int fingerprints(const ParsedCommand &parsed) {
    std::string error;
    const std::string directory = resolve_system_directory(parsed.value("sysdir"), error);
    if (directory.empty()) {
        std::cerr << parsed.path << ": " << error << "\n";
        return 1;
    }
    std::vector<HostKey> keys;
    const SshSide *side = nullptr;
    Status read = ssh_side(side);
    if (read)
        read = side->read_host_keys(directory, keys);
    if (!read) {
        std::cerr << parsed.path << ": " << read.message() << "\n";
        return 1;
    }
    if (keys.empty()) {
        std::cerr << parsed.path << ": no SSH host key in " << directory
                  << " yet: pexhost serve makes one at its first start with SSH\n";
        return 1;
    }
    for (const HostKey &key : keys)
        std::cout << key.type << " " << key.fingerprint << " " << key.path << "\n";
    return 0;
}

} // namespace

CommandSpec ssh_command() {
    CommandSpec group{"ssh", "", "the SSH host keys: their fingerprints, to publish",
                      "The SSH side of pexhost serve. Its host keys are made by serve at its first start\n"
                      "with SSH, in the system directory, and never made again.\n"};
    group.subcommands = {
        {"fingerprints",
         "",
         "the type and SHA256 fingerprint of each host key",
         "Shows the type and SHA256 fingerprint of each SSH host key of the system directory, as\n"
         "OpenSSH shows them (ssh-keygen -lf FILE gives the same). Exits 1 when there is no key\n"
         "yet (pexhost serve makes it at its first start with SSH) or a key cannot be read.\n",
         {},
         fingerprints},
    };
    return group;
}

} // namespace pexhost
