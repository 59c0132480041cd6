// The users' SSH public keys, a table of the user base: the keys a user may log in with
// instead of the password. A key is held once per user; removing the user (UserStore)
// removes the keys.
#pragma once

#include "pexhost/common/Status.h"

#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

class UserStore;

// A user's SSH public key: its type and base64 as in an OpenSSH key line, and the line's
// comment (often who and where the key is from).
struct SshPublicKey {
    std::string type, base64, comment;
};

// The keys' table on the store's connection; as cheap to make as a reference.
class SshKeys {
public:
    explicit SshKeys(UserStore &store) : store_(store) {}

    // A name that is no user's, or a key the user holds already, is refused.
    Status add(std::string_view name, const SshPublicKey &key);
    // The user's keys in the order they were added (none for an unknown name).
    Status list(std::string_view name, std::vector<SshPublicKey> &keys) const;
    // A key the user does not hold is a failure that says so.
    Status remove(std::string_view name, const SshPublicKey &key);

private:
    UserStore &store_;
};

} // namespace pexhost
