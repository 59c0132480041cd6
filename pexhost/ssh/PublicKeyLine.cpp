// Public key lines through libssh's own key reader, so that what is stored is a key libssh
// will also accept from a caller.
#include "pexhost/ssh/PublicKeyLine.h"

#include <libssh/libssh.h>

namespace pexhost {

namespace {

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

std::string fingerprint_of(ssh_key key) {
    unsigned char *hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
        return {};
    char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr)
        return {};
    std::string fingerprint = text;
    ssh_string_free_char(text);
    return fingerprint;
}

} // namespace

std::string public_key_fingerprint(const std::string &type, const std::string &base64) {
    const ssh_keytypes_e kind = ssh_key_type_from_name(type.c_str());
    ssh_key key = nullptr;
    if (kind == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(base64.c_str(), kind, &key) != SSH_OK)
        return {};
    std::string fingerprint = fingerprint_of(key);
    ssh_key_free(key);
    return fingerprint;
}

Status read_public_key_line(std::string_view text, PublicKeyLine &key) {
    std::string_view line;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        line = trimmed(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.front() != '#')
            break;
        line = {};
    }
    if (line.empty())
        return Status::failure("no public key in it");
    if (line.find("PRIVATE KEY") != std::string_view::npos)
        return Status::failure("that is a private key: give the public one (the .pub file)");
    const std::size_t first_blank = line.find_first_of(" \t");
    if (first_blank == std::string_view::npos)
        return Status::failure("expected TYPE BASE64 [COMMENT], as in an OpenSSH .pub file");
    PublicKeyLine read;
    read.type = std::string(line.substr(0, first_blank));
    std::string_view rest = trimmed(line.substr(first_blank));
    const std::size_t second_blank = rest.find_first_of(" \t");
    read.base64 = std::string(rest.substr(0, second_blank));
    if (second_blank != std::string_view::npos)
        read.comment = std::string(trimmed(rest.substr(second_blank)));
    if (ssh_key_type_from_name(read.type.c_str()) == SSH_KEYTYPE_UNKNOWN)
        return Status::failure("'" + read.type + "' is not a key type this host knows");
    read.fingerprint = public_key_fingerprint(read.type, read.base64);
    if (read.fingerprint.empty())
        return Status::failure("the base64 is not a " + read.type + " key");
    key = std::move(read);
    return Status::success();
}

} // namespace pexhost
