// A caller's mail: the messages addressed to them in every message area of pexhost.ini,
// which of them are new, and how reading one is kept in its base (the caller's last-read
// record and, for a private message, the read mark), or shown instead for a dry run.
#pragma once

#include "pexhost/config/HostConfig.h"
#include "pexhost/jam/LastReadKeeper.h"
#include "pexhost/jam/Messages.h"
#include "pexhost/users/NameHistory.h"
#include "pexhost/users/UserStore.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// Who reads: the name (CP437, as the user base holds it), the user's number, and since when
// the name is theirs and which they had before (all of it 0 and empty: every message to the
// name is theirs, as for a user from before the base kept the times).
struct MailUser {
    std::string name;
    uint32_t number = 0;
    NameHistory names;
    // The reader's access level: the areas they may not read (ReadLevel) are left out. None:
    // every area, as the sysop reads.
    std::optional<int> level{};
};

// The reader as the user base knows them now. When their names cannot be read (said in the
// log) only what is written from now on is theirs.
MailUser mail_user_of(const UserStore &users, const UserFields &user, const std::function<void(std::string_view)> &log);

// Whether a message of that JAM date (DateWritten: the local wall clock's seconds, read as if
// UTC) was written at or after from and, when until is not 0, before until (UTC seconds).
// The date is read in the host's time zone; a wall-clock time that a change of the clock
// showed twice counts by both of its moments (it must lie in the bounds by each), and one
// that the clock skipped by its reading under each offset around it. from 0 is no bound
// below; a date of 0 (not set) lies before every other bound.
bool written_between(uint32_t date_written, std::time_t from, std::time_t until);

// Whether the message reaches the reader: one to their present name that is not private
// reaches them whenever it was written; a private one only when written since the name is
// theirs; one to a name they had before, private or not, when written while it was theirs.
// Names are compared without regard to ASCII case.
bool reaches(const StoredMessage &message, const MailUser &user);

struct MailItem {
    int area_number = 0;
    std::string area_name;
    std::string base_path; // the base's path without extension, as the files are opened
    StoredMessage message;
    bool is_new = false;
};

struct MailScan {
    std::vector<MailItem> items;       // area by area in pexhost.ini's order, by number
    std::vector<std::string> problems; // for the log: damage met, one line each
    std::vector<int> damaged_areas;    // areas where some mail could not be read
    std::vector<int> places_lost;      // areas whose .jlr is missing or broken without the caller's record
    std::size_t new_count() const;
};

// How much of the mail a scan finds: every message to the reader with its text (the
// reader's list), or only those above the reader's place, without texts (the new-mail count).
enum class MailScope { All, NewCount };

// The JAM CRCs of the names whose mail may reach the reader (their name and each former
// one), which the index's ToCRC is compared with before a header is read.
std::vector<uint32_t> receiver_crcs(const MailUser &user);

// The messages that reach the reader (reaches), neither deleted nor marked never to be shown. One is new when its number is above the
// HighReadMsg of the reader's .jlr record (none: every one is) and it is not a private
// message marked read. An area whose base does not exist yet has no mail; a damaged base or
// message to the caller is skipped and named in problems (other callers' texts are not even
// read), and the rest is still found. An area closed to the reader's level is not looked at.
// Only the headers whose index record carries the CRC of one of the reader's names are read
// (see IndexFilter for a base whose CRCs are wrong, and an area's ReadEveryHeader), and with
// NewCount only those above the reader's place.
MailScan scan_mail(const std::string &system_directory, const HostConfig &config, const MailUser &user,
                   MailScope scope = MailScope::All);

// "You have 1 new message" / "You have 3 new messages"; empty for none.
std::string new_mail_notice(std::size_t count);

// Where the reader's readings go.
class ReadingKeeper {
public:
    virtual ~ReadingKeeper() = default;
    // Keeps that the reader has read item's message; false when it could not be kept
    // (the reason is in the log, or on the dry run's output).
    virtual bool keep(const MailItem &item, const MailUser &user) = 0;
};

// Writes each reading into its base under the lock, logging what went wrong.
class BaseReadingKeeper : public ReadingKeeper {
public:
    BaseReadingKeeper(const HostConfig &config, std::function<void(std::string_view)> log);
    bool keep(const MailItem &item, const MailUser &user) override;

private:
    const HostConfig &config_;
    std::function<void(std::string_view)> log_;
};

// Prints what each reading would change and changes nothing.
class DryRunReadingKeeper : public ReadingKeeper {
public:
    explicit DryRunReadingKeeper(std::ostream &out) : out_(out) {}
    bool keep(const MailItem &item, const MailUser &user) override;

private:
    std::ostream &out_;
};

// The mark a reading of item by reader makes (see ReadingMark).
ReadingMark reading_mark(const MailItem &item, const MailUser &user);

} // namespace pexhost
