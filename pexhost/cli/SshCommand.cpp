// `pexhost ssh fingerprints`: the SSH host keys' fingerprints, for the sysop to publish so
// that callers can check the key their client is shown at the first call. It reads the keys
// and never makes one: only `pexhost serve` does, at its first start with SSH.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/ssh/HostKeys.h"

#include <iostream>

namespace pexhost {

namespace {
constexpr const char *ssh_usage = R"(Usage: pexhost ssh fingerprints [--sysdir DIR]

Shows the type and SHA256 fingerprint of each SSH host key of the system directory, as
OpenSSH shows them (ssh-keygen -lf FILE gives the same). Exits 1 when there is no key yet
(pexhost serve makes it at its first start with SSH) or a key cannot be read.
)";
} // namespace

int ssh_command(const std::vector<std::string> &args) {
    const Arguments parsed(args, {"sysdir"}, {"help"});
    if (parsed.has("help")) {
        std::cout << ssh_usage;
        return 0;
    }
    if (!parsed.error().empty() || parsed.words().size() != 1 || parsed.words().front() != "fingerprints") {
        std::cerr << "pexhost ssh: "
                  << (!parsed.error().empty() ? parsed.error() : std::string("expected: fingerprints")) << "\n\n"
                  << ssh_usage;
        return 2;
    }
    std::string error;
    const std::string directory = resolve_system_directory(parsed.value("sysdir"), error);
    if (directory.empty()) {
        std::cerr << "pexhost ssh: " << error << "\n";
        return 1;
    }
    std::vector<HostKey> keys;
    if (Status read = read_host_keys(directory, keys); !read) {
        std::cerr << "pexhost ssh: " << read.message() << "\n";
        return 1;
    }
    if (keys.empty()) {
        std::cerr << "pexhost ssh: no SSH host key in " << directory
                  << " yet: pexhost serve makes one at its first start with SSH\n";
        return 1;
    }
    for (const HostKey &key : keys)
        std::cout << key.type << " " << key.fingerprint << " " << key.path << "\n";
    return 0;
}

} // namespace pexhost
