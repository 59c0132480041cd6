// The users' call records: plain reads and writes of their columns by the user's number, and
// the expiry, which reads and changes the level in the same transaction as the date.
#include "pexhost/users/CallRecords.h"

#include "pexhost/common/CalendarDate.h"
#include "pexhost/users/UserStore.h"

#include <sqlite3.h>

namespace pexhost {

using sqlite::Statement;
using sqlite::Transaction;

namespace {

std::string user_number_text(uint32_t number) { return "user number " + std::to_string(number); }

Status read_record(UserBaseConnection &connection, uint32_t number, CallRecord &record) {
    Statement select(connection.handle(), "SELECT last_call_day, seconds_on_day, calls, last_logon, expires "
                                          "FROM users WHERE number = ?");
    if (!select.prepared())
        return connection.failure("cannot read the calls of " + user_number_text(number));
    select.bind_integer(1, number);
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::failure("no " + user_number_text(number));
    if (result != SQLITE_ROW)
        return connection.failure("cannot read the calls of " + user_number_text(number));
    record.last_call_day = select.bytes(0);
    record.seconds_on_day = select.integer(1);
    record.calls = select.integer(2);
    record.last_logon = static_cast<std::time_t>(select.integer(3));
    record.expires = select.bytes(4);
    return Status::success();
}

} // namespace

Status check_expiry_date(std::string_view text) {
    if (text.empty() || parse_calendar_date(text))
        return Status::success();
    return Status::failure("expires must be a date YYYY-MM-DD (or empty to clear it), not \"" + std::string(text) + "\"");
}

Status CallRecords::read(uint32_t number, CallRecord &record) const {
    return read_record(store_.connection(), number, record);
}

Status CallRecords::begin_call(uint32_t number, std::string_view today, std::time_t now, CallRecord &record) {
    UserBaseConnection &connection = store_.connection();
    const std::string what = "cannot count the call of " + user_number_text(number);
    Transaction transaction(connection.handle());
    if (!transaction.begun())
        return connection.failure(what);
    Statement update(connection.handle(), "UPDATE users SET calls = calls + 1, last_logon = ?2, "
                                          "seconds_on_day = CASE WHEN last_call_day = ?3 THEN seconds_on_day ELSE 0 END, "
                                          "last_call_day = ?3 WHERE number = ?1");
    if (!update.prepared())
        return connection.failure(what);
    update.bind_integer(1, number);
    update.bind_integer(2, now);
    update.bind_text(3, today);
    if (update.step() != SQLITE_DONE)
        return connection.failure(what);
    if (sqlite3_changes(connection.handle()) != 1)
        return Status::failure("no " + user_number_text(number));
    if (Status read = read_record(connection, number, record); !read)
        return read;
    if (!transaction.commit())
        return connection.failure(what);
    return Status::success();
}

Status CallRecords::add_time(uint32_t number, std::string_view day, int64_t added, int64_t on_new_day) {
    UserBaseConnection &connection = store_.connection();
    Statement &update = connection.prepared(
        "UPDATE users SET seconds_on_day = CASE WHEN last_call_day = ?2 THEN seconds_on_day + ?3 ELSE ?4 END, "
        "last_call_day = ?2 WHERE number = ?1");
    if (!update.prepared())
        return connection.failure("cannot keep the time on line of " + user_number_text(number));
    update.bind_integer(1, number);
    update.bind_text(2, day);
    update.bind_integer(3, added);
    update.bind_integer(4, on_new_day);
    const int result = update.step();
    const int changes = sqlite3_changes(connection.handle());
    update.reset();
    if (result != SQLITE_DONE)
        return connection.failure("cannot keep the time on line of " + user_number_text(number));
    if (changes != 1)
        return Status::failure("no " + user_number_text(number));
    return Status::success();
}

Status CallRecords::expire_if_due(uint32_t number, std::string_view today, std::optional<Expiry> &expiry) {
    expiry.reset();
    UserBaseConnection &connection = store_.connection();
    const std::string what = "cannot apply the expiry date of " + user_number_text(number);
    Transaction transaction(connection.handle());
    if (!transaction.begun())
        return connection.failure(what);
    Statement select(connection.handle(), "SELECT expires, level, expiry_level FROM users WHERE number = ?");
    if (!select.prepared())
        return connection.failure(what);
    select.bind_integer(1, number);
    const int result = select.step();
    if (result == SQLITE_DONE)
        return Status::failure("no " + user_number_text(number));
    if (result != SQLITE_ROW)
        return connection.failure(what);
    const std::string expires = select.bytes(0);
    Expiry done{expires, static_cast<uint16_t>(select.integer(1)), static_cast<uint16_t>(select.integer(2))};
    select.reset();
    const std::optional<CalendarDate> date = parse_calendar_date(expires);
    const std::optional<CalendarDate> day = parse_calendar_date(today);
    // A date the sysop wrote by hand that is no date is left for them to see in `user show`.
    if (!date || !day || !(*date < *day))
        return Status::success();
    Statement update(connection.handle(), "UPDATE users SET level = expiry_level, expires = '' WHERE number = ?");
    if (!update.prepared())
        return connection.failure(what);
    update.bind_integer(1, number);
    if (update.step() != SQLITE_DONE || !transaction.commit())
        return connection.failure(what);
    expiry = done;
    return Status::success();
}

} // namespace pexhost
