// The list of refused names as a file: pexhost's lock on it, reading it whole, and
// replacing it by a new file renamed into place. Modules append to the list without any
// lock pexhost knows of, so pexhost holds this lock around every call of the carrier
// handlers, and whatever rewrites the list takes it too: no line appended is ever lost to a
// rewrite that read the list before it.
#pragma once

#include "pexhost/common/FileDescriptor.h"
#include "pexhost/common/Status.h"

#include <chrono>
#include <string>

namespace pexhost {

// The lock of a list (a file of its own beside it, list path + ".lock", as the list itself
// is replaced by each rewrite), held until the object goes.
class ListLock {
public:
    // Waits for the lock no longer than bound; the failure names who holds it.
    Status take(const std::string &list_path, std::chrono::milliseconds bound);
    bool held() const { return file_.is_open(); }
    void release() { file_.reset(); }

private:
    FileDescriptor file_;
};

// The whole list; a missing file is an empty list.
Status read_list(const std::string &list_path, std::string &bytes);

// The new list beside the old one (list path + ".new"), written and synced to the disk, with
// the old file's permissions. The old list is not touched; a list that cannot be written
// (read-only) or a disk too full for the new one is a failure, and the new file is removed.
Status write_replacement(const std::string &list_path, const std::string &bytes);

// Renames the replacement over the list and syncs the directory, so that the list is the
// old one or the new one, never a part of either.
Status put_replacement_in_place(const std::string &list_path);

// Removes a replacement a stopped rewrite left behind (there is none when all went well).
void remove_replacement(const std::string &list_path);

} // namespace pexhost
