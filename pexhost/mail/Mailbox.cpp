// Finding a caller's mail in the message bases and keeping what they read. Reading takes no
// lock (a post in progress is not yet in the index); keeping a reading takes the base's lock
// for the .jlr record and the read mark together.
#include "pexhost/mail/Mailbox.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/LastReadFiles.h"
#include "pexhost/mail/MailText.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/config/SystemFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pexhost {

namespace {

// The reader's record in the base's .jlr; problem says why there is none to trust.
std::optional<jam::LastReadRecord> read_last_read(const std::string &base_path, const MailUser &user,
                                                  std::string &problem) {
    // The errno test below belongs to this stat call, so nothing may come between them. When stat
    // fails for another reason than a missing file, neither note is made and the read below is
    // still tried, so that its own message becomes the problem.
    const std::string path = base_path + ".jlr";
    struct stat status {};
    const bool found = ::stat(path.c_str(), &status) == 0;
    if (!found && errno == ENOENT) {
        jam::note_last_read_missing(base_path);
        problem = path + " is missing: every message there counts as new";
        return std::nullopt;
    }
    if (found)
        jam::note_last_read_present(base_path); // a post to this base need not look for it
    std::string bytes;
    if (Status read = read_file_text(path, bytes); !read) {
        problem = read.message();
        return std::nullopt;
    }
    // A ragged size does not end the search: a problem and a record can both come back. scan_mail
    // then logs the problem but still uses the reader's place.
    if (bytes.size() % jam::last_read_record_size != 0)
        problem = path + " is " + std::to_string(bytes.size()) + " bytes, not a whole number of " +
                  std::to_string(jam::last_read_record_size) + "-byte records";
    return jam::find_last_read(bytes, jam_crc(user.name), user.number);
}

// The host's offset from UTC at that moment, in seconds east; nullopt outside what the
// time functions know.
std::optional<long> utc_offset(std::time_t moment) {
    // localtime_r fills a struct of this call's own, so no static buffer is shared between
    // callers.
    std::tm local{};
    if (localtime_r(&moment, &local) == nullptr)
        return std::nullopt;
    return local.tm_gmtoff;
}

} // namespace

MailUser mail_user_of(const UserStore &users, const UserFields &user, const std::function<void(std::string_view)> &log) {
    // The level is left unset here, which scan_mail takes as every area being open. A caller who
    // must be held to their access level needs it set before the scan.
    MailUser reader{user.name, user.number, {}};
    if (Status read = users.name_history(user.number, reader.names); !read) {
        log("mail of " + user.name + ": " + read.message() + "; only what is written from now on is shown");
        // The history is emptied before the new start is set, so that nothing half read stays in
        // it. With named_since at the present second, reaches refuses private messages with
        // earlier dates, and no former name is left to match.
        reader.names = {};
        reader.names.named_since = std::time(nullptr);
    }
    return reader;
}

bool written_between(uint32_t date_written, std::time_t from, std::time_t until) {
    // An undated message passes only when there is no lower bound, and then until is not looked
    // at.
    if (date_written == 0)
        return from <= 0;
    const std::time_t wall_clock = date_written;
    // The offsets in force around that time (no place changes its clock twice in a day): the
    // moment the date stands for, by each offset, is one where that offset is in force.
    std::vector<long> offsets;
    // wall_clock is not a true moment, as it is off by the zone's own offset. Looking up to a day
    // to each side finds the offsets before and after a nearby change of the clock, each kept
    // once.
    for (const std::time_t probe :
         {wall_clock - 86400, wall_clock - 43200, wall_clock, wall_clock + 43200, wall_clock + 86400})
        if (const std::optional<long> offset = utc_offset(probe);
            offset && std::find(offsets.begin(), offsets.end(), *offset) == offsets.end())
            offsets.push_back(*offset);
    // With no offset the date cannot be placed in time, so it counts as outside the bounds.
    if (offsets.empty())
        return false;
    std::vector<std::time_t> moments;
    // An offset counts only if it is in force at the moment it yields. Say the clock goes back
    // from UTC+2 to UTC+1 at 01:00 UTC: 02:30 gives 00:30 UTC and 01:30 UTC, and both hold. On a
    // jump forward from UTC+1 to UTC+2 at that hour, 02:30 gives 01:30 and 00:30 UTC, and neither
    // holds.
    for (const long offset : offsets)
        if (utc_offset(wall_clock - offset) == offset)
            moments.push_back(wall_clock - offset);
    if (moments.empty()) // a time the clock skipped: each offset's reading
        for (const long offset : offsets)
            moments.push_back(wall_clock - offset);
    // Testing the earliest against from and the latest against until puts all the moments within
    // the bounds. from is inclusive and until is not, so where one period ends as the next begins,
    // that second belongs to the later one.
    const auto [earliest, latest] = std::minmax_element(moments.begin(), moments.end());
    return (from <= 0 || *earliest >= from) && (until == 0 || *latest < until);
}

bool reaches(const StoredMessage &message, const MailUser &user) {
    const bool is_private = (message.attribute & jam::attribute_private) != 0;
    if (equal_ignoring_case(message.to, user.name) &&
        (!is_private || written_between(message.date_written, user.names.named_since, 0)))
        return true;
    // A former name without an end time is passed over, because written_between reads an until of
    // 0 as no upper bound and would let later mail to that name through.
    for (const FormerName &former : user.names.former_names)
        if (former.until > 0 && equal_ignoring_case(message.to, former.name) &&
            written_between(message.date_written, former.since, former.until))
            return true;
    return false;
}

std::size_t MailScan::new_count() const {
    std::size_t count = 0;
    for (const MailItem &item : items)
        count += item.is_new ? 1 : 0;
    return count;
}

// This list must cover each name that reaches can accept, hence the same test on until. A name
// left out here would have its messages filtered away before reaches could see them.
std::vector<uint32_t> receiver_crcs(const MailUser &user) {
    std::vector<uint32_t> crcs{jam_crc(user.name)};
    for (const FormerName &former : user.names.former_names)
        if (former.until > 0)
            crcs.push_back(jam_crc(former.name));
    // unique drops only neighbours that are equal, so the sort has to come first. The same value
    // can turn up twice when a user has gone back to an earlier name.
    std::sort(crcs.begin(), crcs.end());
    crcs.erase(std::unique(crcs.begin(), crcs.end()), crcs.end());
    return crcs;
}

MailScan scan_mail(const std::string &system_directory, const HostConfig &config, const MailUser &user, MailScope scope) {
    MailScan scan;
    // One filter serves all the areas. The CRCs and read_texts hold for the whole scan, while
    // from_number and trust_index are set afresh in each round, so that no area inherits
    // another's.
    IndexFilter filter;
    filter.receiver_crcs = receiver_crcs(user);
    filter.read_texts = scope == MailScope::All;
    for (const MessageArea &area : config.areas) {
        if (user.level && !may_read(area, *user.level))
            continue;
        const std::string base_path = system_file(system_directory, area.base_path);
        struct stat status {};
        // Only a missing .jhr means an area without mail. Other stat errors go on to BaseReader,
        // so that trouble with the base is not taken for an empty one.
        if (::stat((base_path + ".jhr").c_str(), &status) != 0 && errno == ENOENT)
            continue; // nothing was ever posted there
        const auto damaged = [&](const std::string &problem) {
            scan.problems.push_back("area " + std::to_string(area.number) + " (" + area.name + "): " + problem);
            // Looking at the last entry is enough to keep the numbers unique, as an area's
            // problems are all reported in its own round. Three bad messages in area 5 give three
            // problem lines but one 5 here.
            if (scan.damaged_areas.empty() || scan.damaged_areas.back() != area.number)
                scan.damaged_areas.push_back(area.number);
        };
        std::string last_read_problem;
        const std::optional<jam::LastReadRecord> place = read_last_read(base_path, user, last_read_problem);
        if (!last_read_problem.empty()) {
            scan.problems.push_back("area " + std::to_string(area.number) + " (" + area.name + "): " + last_read_problem);
            // The place is lost only when a problem came with no record. A caller who has no
            // record in a readable .jlr of whole records sees everything as new, but gets no
            // apology for it.
            if (!place)
                scan.places_lost.push_back(area.number);
        }
        // At and below the reader's place nothing is new.
        filter.from_number = 0;
        // With high_read at 41 the read starts at 42, which agrees with the test for is_new below.
        // no_value is passed on without the addition. A full scan keeps 0, since it lists old
        // messages too.
        if (scope == MailScope::NewCount && place)
            filter.from_number = place->high_read == jam::no_value ? place->high_read : place->high_read + 1;
        filter.trust_index = !area.read_every_header;
        std::vector<StoredMessage> messages;
        std::vector<std::string> problems;
        // Only the caller's messages are wanted: other texts are never read.
        const auto addressed = [&](const StoredMessage &message) {
            // A matching CRC only makes a message a candidate, as different names can share one.
            // reaches compares the names themselves and checks the dates.
            return !message.deleted && (message.attribute & jam::attribute_no_display) == 0 && reaches(message, user);
        };
        // When the read as a whole fails, whatever it had gathered is dropped and the next area is
        // tried. Problems that come with a successful read cost only the messages concerned.
        if (Status read = BaseReader(base_path).read_each(filter, messages, problems, addressed); !read) {
            damaged(read.message());
            continue;
        }
        for (const std::string &problem : problems)
            damaged(problem);
        for (StoredMessage &message : messages) {
            MailItem item;
            item.area_number = area.number;
            item.area_name = area.name;
            item.base_path = base_path;
            // The read flag counts for private messages alone, which are also the only ones
            // reading_mark asks to have marked. For a public message the reader's place decides.
            const bool marked_read = (message.attribute & jam::attribute_private) != 0 &&
                                     (message.attribute & jam::attribute_read) != 0;
            item.is_new = !marked_read && (!place || message.number > place->high_read);
            // The move comes last because the flags and the number are taken from message above.
            item.message = std::move(message);
            scan.items.push_back(std::move(item));
        }
    }
    return scan;
}

std::string new_mail_notice(std::size_t count) {
    if (count == 0)
        return {};
    return "You have " + std::to_string(count) + (count == 1 ? " new message" : " new messages");
}

// The CRC and user number are the same pair read_last_read searches by, so a later scan can find
// the record that a reading leaves.
ReadingMark reading_mark(const MailItem &item, const MailUser &user) {
    ReadingMark mark;
    mark.user_crc = jam_crc(user.name);
    mark.user_id = user.number;
    mark.number = item.message.number;
    mark.mark_read = (item.message.attribute & jam::attribute_private) != 0;
    return mark;
}

// config is held by reference and read at each keep, so it must outlive the keeper.
BaseReadingKeeper::BaseReadingKeeper(const HostConfig &config, std::function<void(std::string_view)> log)
    : config_(config), log_(std::move(log)) {}

bool BaseReadingKeeper::keep(const MailItem &item, const MailUser &user) {
    LastReadKeeper base(item.base_path);
    base.set_lock_timeout(std::chrono::milliseconds(config_.lock_wait_milliseconds));
    ReadingChange change;
    // problems are logged whatever the outcome, since a reading can be kept and still have met
    // some.
    const Status kept = base.record_reading(reading_mark(item, user), change);
    const std::string where = "area " + std::to_string(item.area_number) + " (" + item.area_name + ")";
    for (const std::string &problem : change.problems)
        log_(where + ": " + problem);
    if (!kept) {
        log_(where + ": " + user.name + "'s reading of message " + std::to_string(item.message.number) +
             " was not kept: " + kept.message());
        return false;
    }
    // A good status alone does not mean that the record was written, so record_kept is checked as
    // well. Either failure returns false, which makes MessageReader tell the caller that their
    // place was not kept.
    if (!change.record_kept) {
        log_(where + ": " + user.name + "'s last-read record was not written");
        return false;
    }
    return true;
}

bool DryRunReadingKeeper::keep(const MailItem &item, const MailUser &user) {
    ReadingChange change;
    // The plan is made from the same reading_mark as a real reading, so both describe the same
    // change. Names and problem texts are CP437 and are turned into UTF-8 for the output.
    const Status planned = LastReadKeeper(item.base_path).plan_reading(reading_mark(item, user), change);
    for (const std::string &problem : change.problems)
        out_ << "[dry run] " << cp437_to_utf8(problem) << "\n";
    if (!planned) {
        out_ << "[dry run] the reading of message " << item.message.number
             << " could not be kept: " << cp437_to_utf8(planned.message()) << "\n";
        return false;
    }
    const std::string name = cp437_to_utf8(user.name);
    if (!change.record_kept) {
        out_ << "[dry run] " << item.base_path << ".jlr: no record for " << name << " would be written\n";
    } else {
        out_ << "[dry run] " << item.base_path << ".jlr: " << name << "'s record (UserID " << user.number << ") would "
             << (change.record_found    ? "go"
                 : change.record_reused ? "take a freed record and go"
                                        : "be added and go")
             << " from LastReadMsg " << change.last_read_before << ", HighReadMsg " << change.high_read_before
             << " to LastReadMsg " << change.last_read_after << ", HighReadMsg " << change.high_read_after
             << " (at byte " << change.record_offset << ")\n";
    }
    // The read mark is reported apart from the record, and the result depends on the record alone.
    if (change.header_marked)
        out_ << "[dry run] " << item.base_path << ".jhr: message " << item.message.number
             << " would be marked read (MSG_READ, DateReceived " << shown_date(change.date_received) << ")\n";
    return change.record_kept;
}

} // namespace pexhost
