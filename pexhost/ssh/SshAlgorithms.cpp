// The names this server's libssh offers on the server side, the default choice among them,
// and the check of the sysop's lists. The weaker names stay settable for old clients; only
// the default is held to what the audits pass.
#include "pexhost/ssh/SshAlgorithms.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace pexhost {
namespace {

struct Offered {
    std::string_view name;
    bool by_default;
    bool needs_rsa = false; // a host key algorithm of the RSA key
};

constexpr Offered key_exchanges[] = {
    {"curve25519-sha256", true},
    {"curve25519-sha256@libssh.org", true},
    {"diffie-hellman-group18-sha512", false},
    {"diffie-hellman-group16-sha512", false},
    {"diffie-hellman-group-exchange-sha256", false},
    {"diffie-hellman-group14-sha256", false},
    {"ecdh-sha2-nistp256", false},
    {"ecdh-sha2-nistp384", false},
    {"ecdh-sha2-nistp521", false},
    {"diffie-hellman-group14-sha1", false},
    {"diffie-hellman-group-exchange-sha1", false},
    {"diffie-hellman-group1-sha1", false},
};

constexpr Offered ciphers[] = {
    {"chacha20-poly1305@openssh.com", true},
    {"aes256-gcm@openssh.com", true},
    {"aes128-gcm@openssh.com", true},
    {"aes256-ctr", false},
    {"aes192-ctr", false},
    {"aes128-ctr", false},
    {"aes256-cbc", false},
    {"aes192-cbc", false},
    {"aes128-cbc", false},
    {"3des-cbc", false},
};

constexpr Offered macs[] = {
    {"hmac-sha2-256-etm@openssh.com", true},
    {"hmac-sha2-512-etm@openssh.com", true},
    {"hmac-sha1-etm@openssh.com", false},
    {"hmac-sha2-256", false},
    {"hmac-sha2-512", false},
    {"hmac-sha1", false},
};

constexpr Offered host_keys[] = {
    {"ssh-ed25519", true},
    {"rsa-sha2-512", true, true},
    {"rsa-sha2-256", true, true},
    {"ssh-rsa", false, true},
};

struct Kind {
    const char *key; // in [SSH]
    std::string SshAlgorithms::*list;
    const Offered *offered;
    std::size_t count;
};

constexpr std::array<Kind, 4> kinds{{
    {"KexAlgorithms", &SshAlgorithms::key_exchange, key_exchanges, std::size(key_exchanges)},
    {"Ciphers", &SshAlgorithms::ciphers, ciphers, std::size(ciphers)},
    {"MACs", &SshAlgorithms::macs, macs, std::size(macs)},
    {"HostKeyAlgorithms", &SshAlgorithms::host_keys, host_keys, std::size(host_keys)},
}};

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

std::string names_of(const Kind &kind, bool rsa_key) {
    std::string names;
    for (std::size_t i = 0; i < kind.count; ++i)
        if (rsa_key || !kind.offered[i].needs_rsa)
            names += (names.empty() ? "" : ", ") + std::string(kind.offered[i].name);
    return names;
}

Status choose_list(const Kind &kind, std::string_view setting, bool rsa_key, std::string &chosen) {
    std::vector<std::string_view> taken;
    for (std::string_view rest = setting;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = trim(rest.substr(0, comma));
        const Offered *end = kind.offered + kind.count;
        const Offered *found = std::find_if(kind.offered, end,
                                            [&](const Offered &offered) { return offered.name == name; });
        if (name.empty())
            return Status::failure(std::string(kind.key) + ": an empty name in the list (names are separated by commas)");
        if (found == end)
            return Status::failure(std::string(kind.key) + ": " + std::string(name) +
                                   " is not one this server offers; it offers " + names_of(kind, true));
        if (found->needs_rsa && !rsa_key)
            return Status::failure(std::string(kind.key) + ": " + std::string(name) +
                                   " needs the RSA host key (HostKeys = Ed25519, RSA)");
        if (std::find(taken.begin(), taken.end(), name) == taken.end())
            taken.push_back(found->name);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    chosen.clear();
    for (const std::string_view name : taken)
        chosen += (chosen.empty() ? "" : ",") + std::string(name);
    return Status::success();
}

} // namespace

SshAlgorithms default_ssh_algorithms(bool rsa_key) {
    SshAlgorithms chosen;
    for (const Kind &kind : kinds) {
        std::string &list = chosen.*kind.list;
        for (std::size_t i = 0; i < kind.count; ++i)
            if (kind.offered[i].by_default && (rsa_key || !kind.offered[i].needs_rsa))
                list += (list.empty() ? "" : ",") + std::string(kind.offered[i].name);
    }
    return chosen;
}

Status choose_ssh_algorithms(const SshAlgorithms &settings, bool rsa_key, SshAlgorithms &chosen) {
    SshAlgorithms result = default_ssh_algorithms(rsa_key);
    for (const Kind &kind : kinds) {
        const std::string_view setting = trim(settings.*kind.list);
        if (setting.empty())
            continue;
        if (Status checked = choose_list(kind, setting, rsa_key, result.*kind.list); !checked)
            return checked;
    }
    // libssh itself takes the lists, or the start stops here rather than at each call.
    ssh_bind trial = ssh_bind_new();
    if (trial == nullptr)
        return Status::failure("libssh could not start");
    const Status taken = apply_ssh_algorithms(trial, result);
    ssh_bind_free(trial);
    if (!taken)
        return taken;
    chosen = result;
    return Status::success();
}

Status apply_ssh_algorithms(ssh_bind_struct *bind, const SshAlgorithms &algorithms) {
    const struct {
        ssh_bind_options_e option;
        const std::string &list;
        const char *key;
    } settings[] = {
        {SSH_BIND_OPTIONS_KEY_EXCHANGE, algorithms.key_exchange, "KexAlgorithms"},
        {SSH_BIND_OPTIONS_CIPHERS_C_S, algorithms.ciphers, "Ciphers"},
        {SSH_BIND_OPTIONS_CIPHERS_S_C, algorithms.ciphers, "Ciphers"},
        {SSH_BIND_OPTIONS_HMAC_C_S, algorithms.macs, "MACs"},
        {SSH_BIND_OPTIONS_HMAC_S_C, algorithms.macs, "MACs"},
        {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, algorithms.host_keys, "HostKeyAlgorithms"},
    };
    for (const auto &setting : settings)
        if (ssh_bind_options_set(bind, setting.option, setting.list.c_str()) != SSH_OK)
            return Status::failure(std::string("libssh does not take ") + setting.key + " = " + setting.list + ": " +
                                   ssh_get_error(bind));
    return Status::success();
}

} // namespace pexhost
