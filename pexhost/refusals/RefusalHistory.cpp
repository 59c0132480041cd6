// The history of refusals, a table of the user base (layout 4's, UserSchema.h): an event
// recorded, a name's events read, and a lift recorded together with the level it gives
// back, on the connection the users table opened. Texts are UTF-8 TEXT as in the table of
// users (CP437 in memory), each name with its name key beside it.
#include "pexhost/refusals/RefusalHistory.h"

#include "pexhost/common/SqliteStatement.h"
#include "pexhost/users/StoredText.h"
#include "pexhost/users/UserName.h"
#include "pexhost/users/UserStore.h"

#include <sqlite3.h>

#include <cstring>

namespace pexhost {

using sqlite::Statement;
using sqlite::Transaction;

namespace {
// Used in both directions, for writing and for reading back. The words are stored in the table, so
// changing one would make read_event reject the rows that hold the old word.
const struct {
    RefusalKind kind;
    const char *name;
} kind_names[] = {
    {RefusalKind::punished, "punished"},
    {RefusalKind::added, "added"},
    {RefusalKind::lifted, "lifted"},
};

// The order is a contract with read_event, which takes the columns by position, 0 for id to 14 for
// finished. The name key is not selected, as it can be worked out from the name.
constexpr const char *event_columns = "id, kind, time, node, user_number, name, menu, level_before, level_after, expiry_level, "
                                      "list_lines, message_area, message_number, reason, finished";

// An empty value leaves its parameter unbound, which SQLite stores as NULL; optional_column turns
// that back into an empty optional.
void bind_optional(Statement &statement, int index, const auto &value) {
    if (value)
        statement.bind_integer(index, static_cast<int64_t>(*value));
}

// Tests for NULL first, because SQLite reads NULL as the integer 0, and a level of 0 is not the
// same as no level.
template <typename Number> std::optional<Number> optional_column(const Statement &row, int column) {
    if (row.is_null(column))
        return std::nullopt;
    return static_cast<Number>(row.integer(column));
}

// Fails only on a kind that kind_names does not hold; the event is then filled in no further than
// its id.
bool read_event(const Statement &row, RefusalEvent &event) {
    event.id = row.integer(0);
    if (!parse_refusal_kind(row.bytes(1), event.kind))
        return false;
    event.time = row.integer(2);
    event.node = optional_column<int>(row, 3);
    event.user_number = static_cast<uint32_t>(row.integer(4));
    event.name = stored_cp437(row, 5);
    event.menu = stored_cp437(row, 6);
    event.level_before = optional_column<uint16_t>(row, 7);
    event.level_after = optional_column<uint16_t>(row, 8);
    event.expiry_level = optional_column<uint16_t>(row, 9);
    event.list_lines = static_cast<int>(row.integer(10));
    event.message_area = optional_column<int>(row, 11);
    event.message_number = optional_column<uint32_t>(row, 12);
    event.reason = stored_cp437(row, 13);
    event.finished = row.integer(14) != 0;
    return true;
}

// Inserts the event inside the caller's transaction (or as its own statement).
bool insert_event(sqlite3 *database, RefusalEvent &event) {
    // The parameters count from 1 and do not line up with read_event's columns: id is missing and
    // name_key is added, so menu is parameter 7 here but column 6 there.
    Statement insert(database, "INSERT INTO refusals (kind, time, node, user_number, name, name_key, menu, "
                               "level_before, level_after, expiry_level, list_lines, message_area, "
                               "message_number, reason, finished) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                               "?, ?, ?)");
    if (!insert.prepared())
        return false;
    insert.bind_text(1, refusal_kind_name(event.kind));
    insert.bind_integer(2, event.time);
    bind_optional(insert, 3, event.node);
    insert.bind_integer(4, event.user_number);
    bind_cp437(insert, 5, event.name);
    // Derived here from the name itself, so the stored key cannot disagree with it;
    // RefusalHistory::of selects by this key.
    bind_cp437(insert, 6, name_key(event.name));
    bind_cp437(insert, 7, event.menu);
    bind_optional(insert, 8, event.level_before);
    bind_optional(insert, 9, event.level_after);
    bind_optional(insert, 10, event.expiry_level);
    insert.bind_integer(11, event.list_lines);
    bind_optional(insert, 12, event.message_area);
    bind_optional(insert, 13, event.message_number);
    bind_cp437(insert, 14, event.reason);
    insert.bind_integer(15, event.finished ? 1 : 0);
    if (insert.step() != SQLITE_DONE)
        return false;
    // The connection remembers just its latest insert, so the id is taken before anything else can
    // insert. finish_lift later finds the row by it.
    event.id = sqlite3_last_insert_rowid(database);
    return true;
}
} // namespace

const char *refusal_kind_name(RefusalKind kind) {
    for (const auto &known : kind_names)
        if (known.kind == kind)
            return known.name;
    // A value outside the table; parse_refusal_kind would not accept this word back.
    return "?";
}

// Leaves kind untouched when the word is unknown.
bool parse_refusal_kind(std::string_view word, RefusalKind &kind) {
    for (const auto &known : kind_names)
        if (word == known.name) {
            kind = known.kind;
            return true;
        }
    return false;
}

// Opens no transaction of its own: outside one, SQLite commits the single insert by itself.
Status RefusalHistory::record(RefusalEvent &event) {
    UserBaseConnection &connection = store_.connection();
    if (!insert_event(connection.handle(), event))
        return connection.failure("cannot record the refusal of " + event.name);
    return Status::success();
}

Status RefusalHistory::of(std::string_view name, std::vector<RefusalEvent> &events) const {
    UserBaseConnection &connection = store_.connection();
    events.clear();
    // Decided by the key and not by the text, so a name that has characters but an empty key
    // selects the whole history too.
    const bool every_name = name_key(name).empty();
    Statement select(connection.handle(), (std::string("SELECT ") + event_columns + " FROM refusals" +
                                           (every_name ? "" : " WHERE name_key = ?") + " ORDER BY id")
                                              .c_str());
    if (!select.prepared())
        return connection.failure("cannot read the history of refusals");
    // Without the WHERE clause the statement has no parameter to bind.
    if (!every_name)
        bind_cp437(select, 1, name_key(name));
    int result;
    while ((result = select.step()) == SQLITE_ROW) {
        RefusalEvent event;
        // An unreadable row ends the reading instead of being skipped: with a lift left out, the
        // refusals before it would seem to be still in force.
        if (!read_event(select, event))
            return Status::failure(store_.path() + ": a refusal event of an unknown kind");
        events.push_back(std::move(event));
    }
    // The loop also ends on an error. The rows read so far are dropped, so that a part of the
    // history is not taken for the whole.
    if (result != SQLITE_DONE) {
        events.clear();
        return connection.failure("cannot read the history of refusals");
    }
    return Status::success();
}

// Expects lift.level_before to be the level the caller read when it chose restore_level. The level
// and the event are written in one transaction, so the base does not end up with a restored level
// and no record of the lift, or the reverse.
Status RefusalHistory::record_lift(RefusalEvent &lift, std::optional<uint16_t> restore_level) {
    UserBaseConnection &connection = store_.connection();
    const std::string what = "cannot record the lift of " + lift.name;
    Transaction transaction(connection.handle());
    if (!transaction.begun())
        return connection.failure(what);
    if (restore_level && lift.user_number != 0) {
        // Compare and set: with level_before 10 and restore_level 50, the row becomes 50 only if
        // it still holds 10.
        Statement update(connection.handle(), "UPDATE users SET level = ?1 WHERE number = ?2 AND level = ?3");
        if (!update.prepared())
            return connection.failure(what);
        update.bind_integer(1, *restore_level);
        update.bind_integer(2, lift.user_number);
        update.bind_integer(3, lift.level_before.value_or(0));
        if (update.step() != SQLITE_DONE)
            return connection.failure(what);
        // An UPDATE that matches no row still ends in SQLITE_DONE, so the count of changed rows is
        // what shows that the level or the user is no longer as read.
        if (sqlite3_changes(connection.handle()) != 1)
            return Status::failure(what + ": the level of user number " + std::to_string(lift.user_number) +
                                   " was changed or the user removed meanwhile; nothing changed");
        lift.level_after = restore_level;
    } else {
        // Equal levels mean "not restored"; for a name that is no user's, both stay empty.
        lift.level_after = lift.level_before;
    }
    // Set here whatever the caller passed, since a new event starts out as finished.
    // complete_stopped_lifts looks for this mark.
    lift.finished = false;
    if (!insert_event(connection.handle(), lift))
        return connection.failure(what);
    if (!transaction.commit())
        return connection.failure(what);
    return Status::success();
}

// Setting the mark again changes nothing, so it may be repeated for the same event after a stop.
Status RefusalHistory::finish_lift(int64_t id) {
    UserBaseConnection &connection = store_.connection();
    Statement update(connection.handle(), "UPDATE refusals SET finished = 1 WHERE id = ?");
    if (!update.prepared())
        return connection.failure("cannot finish the lift recorded as event " + std::to_string(id));
    update.bind_integer(1, id);
    if (update.step() != SQLITE_DONE)
        return connection.failure("cannot finish the lift recorded as event " + std::to_string(id));
    return Status::success();
}

} // namespace pexhost
