// Making, checking and reading the host key files with libssh's key functions. A new key is
// written through a descriptor opened O_CREAT|O_EXCL with mode 0600, so there is no moment
// in which another user could read it and no race with a second start.
#include "pexhost/ssh/HostKeys.h"

#include "pexhost/common/FileDescriptor.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>

namespace pexhost {

namespace {

struct KeyKind {
    const char *file;
    ssh_keytypes_e type;
    int bits;
};

constexpr KeyKind ed25519_kind{ed25519_host_key_file, SSH_KEYTYPE_ED25519, 0};
constexpr KeyKind rsa_kind{rsa_host_key_file, SSH_KEYTYPE_RSA, 3072};

std::shared_ptr<ssh_key_struct> own(ssh_key key) {
    return {key, [](ssh_key k) { ssh_key_free(k); }};
}

Status fingerprint_of(const ssh_key key, std::string &fingerprint) {
    unsigned char *hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK)
        return Status::failure("cannot take the key's fingerprint");
    char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
    ssh_clean_pubkey_hash(&hash);
    if (text == nullptr)
        return Status::failure("cannot take the key's fingerprint");
    fingerprint = text;
    ssh_string_free_char(text);
    return Status::success();
}

Status make_key(const KeyKind &kind, const std::string &path) {
    ssh_key made = nullptr;
    if (ssh_pki_generate(kind.type, kind.bits, &made) != SSH_OK)
        return Status::failure("cannot make a host key for " + path);
    const auto key = own(made);
    char *text = nullptr;
    if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK)
        return Status::failure("cannot write the host key " + path);
    const std::string pem = text;
    explicit_bzero(text, pem.size());
    ssh_string_free_char(text);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Status::failure("cannot make " + path + ": " + std::strerror(errno));
    if (!write_whole(fd, pem)) {
        const std::string reason = std::strerror(errno);
        close(fd);
        unlink(path.c_str()); // half a key would stop every later start
        return Status::failure("cannot write " + path + ": " + reason);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        unlink(path.c_str());
        return Status::failure("cannot write " + path + ": " + std::strerror(errno));
    }
    return Status::success();
}

Status read_key(const KeyKind &kind, const std::string &path, HostKey &key) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return Status::failure("cannot read the host key " + path + ": " + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        return Status::failure("the host key " + path + " is not a plain file");
    if (status.st_uid != geteuid())
        return Status::failure("the host key " + path + " belongs to another user");
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        return Status::failure("the host key " + path + " may be read by others (mode " + mode +
                               "): chmod 600 it, or remove it and have a new one made");
    }
    ssh_key loaded = nullptr;
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &loaded) != SSH_OK)
        return Status::failure("the host key " + path + " cannot be read as a private key; it is left as it is");
    key.key = own(loaded);
    if (ssh_key_type(loaded) != kind.type)
        return Status::failure("the host key " + path + " is a " + ssh_key_type_to_char(ssh_key_type(loaded)) +
                               " key, not " + ssh_key_type_to_char(kind.type));
    key.path = path;
    key.type = ssh_key_type_to_char(kind.type);
    return fingerprint_of(loaded, key.fingerprint);
}

} // namespace

Status load_host_keys(const std::string &system_directory, bool rsa, std::vector<HostKey> &keys) {
    std::vector<HostKey> loaded;
    for (const KeyKind *kind : {&ed25519_kind, &rsa_kind}) {
        if (kind == &rsa_kind && !rsa)
            continue;
        const std::string path = system_directory + kind->file;
        bool made = false;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT)
                return Status::failure("cannot look at " + path + ": " + std::strerror(errno));
            if (Status written = make_key(*kind, path); !written)
                return written;
            made = true;
        }
        HostKey key;
        if (Status read = read_key(*kind, path, key); !read)
            return read;
        key.made_now = made;
        loaded.push_back(std::move(key));
    }
    keys = std::move(loaded);
    return Status::success();
}

Status read_host_keys(const std::string &system_directory, std::vector<HostKey> &keys) {
    std::vector<HostKey> found;
    for (const KeyKind *kind : {&ed25519_kind, &rsa_kind}) {
        const std::string path = system_directory + kind->file;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 && errno == ENOENT)
            continue;
        HostKey key;
        if (Status read = read_key(*kind, path, key); !read)
            return read;
        found.push_back(std::move(key));
    }
    keys = std::move(found);
    return Status::success();
}

} // namespace pexhost
