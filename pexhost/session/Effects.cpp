// Writing a session's effects, and printing them instead for a dry run. A failure to
// write is never fatal to the session: it is reported in the log, or on standard error
// when the log itself cannot be written. A message whose base stays locked waits in the
// outbox, and every post first delivers what waits there for its base.
#include "pexhost/session/Effects.h"

#include "pexhost/common/SqliteStatement.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/posting/Posting.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/users/UserName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace pexhost {

// Carries a session's log lines, posts and user changes into the system directory, or prints them
// for a dry run. While punishment_ is set, from carrier_handlers_begin to carrier_handlers_end,
// post_written holds its log lines instead of writing them and notes the message in the event.
// carrier_handlers_end then compares the state before and after and records the punishment if
// something happened. finish_carrier_handlers puts the closing writes into one transaction. The
// user store is held by reference and calls back into this object before it waits, so it must
// outlive it.
SystemEffects::SystemEffects(std::string system_directory, const HostConfig &config, UserStore &users, int node,
                             std::ostream &errors)
    : system_directory_(std::move(system_directory)), config_(config), users_(users), node_(node), errors_(errors),
      log_file_(system_file(system_directory_, config_.log_file)), outbox_(outbox_folder(system_directory_)) {
    users_.connection().set_before_wait([this] { release_held_lines(); });
}

SystemEffects::~SystemEffects() {
    // Cleared first: the user store lives on, and its next wait would otherwise call into a
    // destroyed object.
    users_.connection().set_before_wait({});
    release_held_lines();
}

void SystemEffects::log(std::string_view text) {
    // A failure of the log cannot be told in the log, so it goes to errors_.
    if (Status written = log_file_.append(node_, text); !written)
        errors_ << "pexhost: " << written.message() << "\n";
}

void SystemEffects::release_held_lines() {
    if (Status written = log_file_.flush_held(); !written)
        errors_ << "pexhost: " << written.message() << "\n";
}

void SystemEffects::post(int16_t area, const NewMessage &message) { post_written(area, message); }

PostOutcome SystemEffects::post_written(int16_t area, const NewMessage &message) {
    const PostOutcome outcome = post_message(system_directory_, config_, outbox_, area, message);
    // Each further message overwrites the one before, so the event names the last message the
    // handlers posted.
    if (outcome.result == PostOutcome::Result::posted && punishment_) {
        punishment_->event.message_area = area;
        punishment_->event.message_number = outcome.number;
    }
    for (const auto &line : outcome.log_lines) {
        if (!punishment_) // outside the carrier handlers
            log(line);
        else if (Status held = log_file_.hold(node_, line); !held)
            errors_ << "pexhost: " << held.message() << "\n";
    }
    // The outcome's error goes to errors_ in addition to its log lines, which may still be held at
    // this point.
    if (!outcome.error.empty())
        errors_ << "pexhost: " << outcome.error << "\n";
    return outcome;
}

void SystemEffects::deliver_waiting_messages() {
    deliver_outbox(system_directory_, config_, outbox_, [this](std::string_view line) { log(line); });
}

void SystemEffects::carrier_handlers_begin(const UserFields &user, std::string_view menu) {
    // Opens the handlers' part of a drop. The lock comes before the size: with rewrites kept out,
    // the size marks the place where lines added by the handlers begin.
    const RefusedNames list = RefusedNames::of_system(system_directory_);
    punishment_ = std::make_unique<Punishment>();
    // Logged with log, not held, although punishment_ is already set; only post_written looks at
    // it.
    if (Status locked = list.lock(punishment_->lock); !locked)
        log(locked.message() + "; the carrier handlers run without it");
    punishment_->list_size = list.size();
    RefusalEvent &event = punishment_->event;
    event.kind = RefusalKind::punished;
    event.time = std::time(nullptr);
    event.node = node_;
    event.user_number = user.number;
    event.name = user.name;
    event.menu = std::string(menu);
    event.level_before = user.level;
}

void SystemEffects::carrier_handlers_end(const UserFields &user) {
    // An end without a begin, or a second end, does nothing.
    if (!punishment_)
        return;
    // Moved into a local, so that posts from here on count as outside the handlers. The lock stays
    // in the local and so lasts until the function returns, on the early return too.
    const std::unique_ptr<Punishment> punishment = std::move(punishment_);
    RefusalEvent &event = punishment->event;
    event.level_after = user.level;
    event.expiry_level = user.expiry_level;
    // The lines the handlers appended are the list beyond its length before them (the lock
    // kept every rewrite out in between), read from there on only.
    event.list_lines = RefusedNames::of_system(system_directory_).lines_added_since(punishment->list_size, user.name);
    // A level of 10 before and after, with no line added and no message, leaves no record; 10
    // before and 5 after does. A change of the expiry level alone does not count.
    if (event.list_lines == 0 && event.level_after == event.level_before && !event.message_number)
        return;
    if (Status recorded = RefusalHistory(users_).record(event); !recorded)
        log("the punishment of " + user.name + " was not recorded: " + recorded.message());
}

bool SystemEffects::finish_carrier_handlers(const UserFields &before, const UserFields *after,
                                            const std::function<void()> &end_of_call) {
    if (after == nullptr && !end_of_call) // the record of the punishment, if any, is the one write
        return SessionEffects::finish_carrier_handlers(before, after, end_of_call);
    sqlite::Transaction transaction(users_.connection().handle());
    if (!transaction.begun()) {
        // Without a transaction the writes are still made, so a failure of one no longer undoes
        // the others.
        log("the carrier handlers' writes to the user base go one by one: " +
            users_.connection().failure("cannot begin a transaction").message());
        return SessionEffects::finish_carrier_handlers(before, after, end_of_call);
    }
    // The same three writes as one by one, inside the transaction.
    const bool stored = SessionEffects::finish_carrier_handlers(before, after, end_of_call);
    // Committed even when stored is false, so that the other writes stand; the false still reaches
    // the session by the return value. A failed commit returns false whatever stored says, and the
    // session then keeps its old record.
    if (!transaction.commit()) {
        const Status failed = users_.connection().failure("cannot commit the carrier handlers' writes");
        log("the record of " + before.name + " was not written back and the punishment not recorded: " + failed.message());
        errors_ << "pexhost: " << failed.message() << "\n";
        return false;
    }
    return stored;
}

// False means only that the user is no longer in the base. A failed read gives true and leaves
// user as it was.
bool SystemEffects::reload_user(UserFields &user) {
    std::optional<UserFields> current;
    if (Status read = users_.read(user.number, current); !read) {
        // The session goes on with the record it has; the write-back says what became of it.
        log("the record of " + user.name + " could not be read again: " + read.message());
        return true;
    }
    if (!current)
        return false;
    user = std::move(*current);
    return true;
}

// Writes the step from before to after. True lets the session take after as its new record; false
// makes it keep before.
bool SystemEffects::store_user(const UserFields &before, const UserFields &after) {
    WriteBackOutcome outcome;
    if (Status stored = users_.write_back(before, after, outcome); !stored) {
        log("the record of " + before.name + " was not written back: " + stored.message());
        errors_ << "pexhost: " << stored.message() << "\n";
        return false;
    }
    // A removed user is not an error of the store, so it goes to the log only.
    if (outcome.removed) {
        log("the record of " + before.name +
            " was not written back: the user was removed "
            "from the user base while on line, so the module's changes are dropped");
        return false;
    }
    // Example: before holds 10, a module sets 5, and the base meanwhile got 20. The 5 is written,
    // and the line names 20 as the value it replaced. The store still counts as done.
    for (const auto &field : outcome.overwritten)
        log("the record of " + before.name + ": " + field.field + " was changed to " + field.stored +
            " elsewhere while a module changed it from " + field.before + " to " + field.after + "; the module's " +
            field.after + " is written");
    return true;
}

DryRunEffects::DryRunEffects(const HostConfig &config, int node, std::ostream &out)
    : config_(config), node_(node), out_(out) {}

void DryRunEffects::log(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Unlike the other prints here, this one adds no line end of its own after the formatted line.
    out_ << "[dry run] log: " << format_log_line(local, node_, text);
}

void DryRunEffects::post(int16_t area, const NewMessage &message) {
    // Null for an area the configuration does not have; the message is still printed, with a note.
    const MessageArea *configured = config_.find_area(area);
    out_ << "[dry run] message in area " << area;
    if (configured != nullptr)
        out_ << " (" << configured->name << ", " << configured->base_path << ")";
    else
        out_ << " (not configured: it would not be posted)";
    // Message texts are CP437 inside the host and are converted for the output stream.
    out_ << "\n[dry run]   from:    " << cp437_to_utf8(message.from)
         << "\n[dry run]   to:      " << cp437_to_utf8(message.to)
         << "\n[dry run]   subject: " << cp437_to_utf8(message.subject)
         << "\n[dry run]   private: " << (message.is_private ? "yes" : "no") << "\n";
    // A reply_to of 0 marks a message that answers none.
    if (message.reply_to != 0)
        out_ << "[dry run]   replies: to message " << message.reply_to << "\n";
    for (const auto &line : message.lines) {
        std::string shown = line;
        // One line end is taken off because the print adds its own: "Hi\n" shows as one line, not
        // as a line and a blank one.
        if (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        out_ << "[dry run]   | " << cp437_to_utf8(shown) << "\n";
    }
}

PostOutcome DryRunEffects::post_written(int16_t area, const NewMessage &message) {
    post(area, message);
    PostOutcome outcome;
    outcome.result = PostOutcome::Result::posted;
    return outcome;
}

// Prints only the fields that differ, levels with both values and texts by name alone. It returns
// true, so the session takes the change as stored and the next call shows only what changed since.
bool DryRunEffects::store_user(const UserFields &before, const UserFields &after) {
    out_ << "[dry run] user " << cp437_to_utf8(before.name) << ":";
    if (before.level != after.level)
        out_ << " level " << before.level << " -> " << after.level;
    if (before.expiry_level != after.expiry_level)
        out_ << " expiry level " << before.expiry_level << " -> " << after.expiry_level;
    if (before.alias != after.alias)
        out_ << " alias changed";
    if (before.city != after.city)
        out_ << " city changed";
    if (before.phone != after.phone)
        out_ << " phone changed";
    if (before.language != after.language)
        out_ << " language changed";
    out_ << "\n";
    return true;
}

} // namespace pexhost
