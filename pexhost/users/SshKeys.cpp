// The table of SSH keys: each row a user's number, the key's type and base64 (ASCII, as
// OpenSSH writes them) and its comment (UTF-8 TEXT, CP437 in memory). The user is found by
// name as every table of the base finds one (UserLookup.h).
#include "pexhost/users/SshKeys.h"

#include "pexhost/users/UserLookup.h"
#include "pexhost/users/UserStore.h"

#include <sqlite3.h>

namespace pexhost {

using sqlite::Statement;

Status SshKeys::add(std::string_view name, const SshPublicKey &key) {
    UserBaseConnection &connection = store_.connection();
    std::optional<UserFields> user;
    if (Status found = store_.find(name, user); !found)
        return found;
    if (!user)
        return Status::failure(no_user(name));
    Statement insert(connection.handle(), "INSERT INTO ssh_keys (user, type, key, comment) VALUES (?, ?, ?, ?)");
    if (!insert.prepared())
        return connection.failure("cannot add a key for " + std::string(name));
    insert.bind_integer(1, user->number);
    insert.bind_text(2, key.type.c_str());
    insert.bind_text(3, key.base64.c_str());
    bind_cp437(insert, 4, key.comment);
    const int result = insert.step();
    if ((result & 0xFF) == SQLITE_CONSTRAINT)
        return Status::failure(user->name + " has that key already");
    if (result != SQLITE_DONE)
        return connection.failure("cannot add a key for " + std::string(name));
    return Status::success();
}

Status SshKeys::list(std::string_view name, std::vector<SshPublicKey> &keys) const {
    UserBaseConnection &connection = store_.connection();
    keys.clear();
    Statement select(
        connection.handle(),
        (std::string("SELECT type, key, comment FROM ssh_keys WHERE user = ") + user_by_name + " ORDER BY rowid").c_str());
    if (!select.prepared())
        return connection.failure("cannot read the keys of " + std::string(name));
    bind_name(select, name);
    int result;
    while ((result = select.step()) == SQLITE_ROW)
        keys.push_back({select.bytes(0), select.bytes(1), stored_cp437(select, 2)});
    if (result != SQLITE_DONE) {
        keys.clear();
        return connection.failure("cannot read the keys of " + std::string(name));
    }
    return Status::success();
}

Status SshKeys::remove(std::string_view name, const SshPublicKey &key) {
    UserBaseConnection &connection = store_.connection();
    Statement erase(connection.handle(),
                    (std::string("DELETE FROM ssh_keys WHERE type = ?3 AND key = ?4 AND user = ") + user_by_name).c_str());
    if (!erase.prepared())
        return connection.failure("cannot remove a key of " + std::string(name));
    bind_name(erase, name);
    erase.bind_text(3, key.type.c_str());
    erase.bind_text(4, key.base64.c_str());
    if (erase.step() != SQLITE_DONE)
        return connection.failure("cannot remove a key of " + std::string(name));
    if (sqlite3_changes(connection.handle()) == 0)
        return Status::failure(std::string(name) + " has no such key");
    return Status::success();
}

} // namespace pexhost
