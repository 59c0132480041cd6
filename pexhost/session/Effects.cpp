// Writing a session's effects, and printing them instead for a dry run. A failure to
// write is never fatal to the session: it is reported in the log, or on standard error
// when the log itself cannot be written. A message whose base stays locked waits in the
// outbox, and every post first delivers what waits there for its base.
#include "pexhost/session/Effects.h"

#include "pexhost/config/SystemFile.h"
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/Outbox.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/users/UserName.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace pexhost {

SystemEffects::SystemEffects(std::string system_directory, const HostConfig &config, UserStore &users, int node,
                             std::ostream &errors)
    : system_directory_(std::move(system_directory)), config_(config), users_(users), node_(node), errors_(errors),
      log_file_(system_file(system_directory_, config_.log_file)), outbox_(outbox_folder(system_directory_)) {}

void SystemEffects::log(std::string_view text) {
    if (Status written = log_file_.append(node_, text); !written)
        errors_ << "pexhost: " << written.message() << "\n";
}

void SystemEffects::post(int16_t area, const NewMessage &message) {
    const MessageArea *configured = config_.find_area(area);
    if (configured == nullptr) {
        log("message from " + message.from + " to " + message.to + " not posted: area " + std::to_string(area) +
            " is not configured in pexhost.ini");
        return;
    }
    // The lines for the log are written once the base is unlocked again.
    std::vector<std::string> lines;
    std::string waits_because;
    {
        BaseAppender base(system_file(system_directory_, configured->base_path));
        base.set_lock_timeout(std::chrono::milliseconds(config_.lock_wait_milliseconds));
        BaseWriter writer;
        std::vector<std::string> repairs;
        Status status = base.open_for_writing(writer, repairs);
        for (const auto &repair : repairs)
            lines.push_back("message base " + configured->base_path + ": " + repair);
        if (!status && writer.locked_out())
            waits_because = status.message();
        if (status) {
            // What waits for this base goes in first, so that messages keep their order.
            DeliveryReport report;
            const Status delivered = deliver_waiting(writer, outbox_, configured->base_path, report);
            lines.insert(lines.end(), report.delivered.begin(), report.delivered.end());
            for (const auto &problem : report.problems)
                lines.push_back("outbox: " + problem);
            if (!delivered)
                waits_because = "the messages waiting before it could not be delivered: " + delivered.message();
        }
        uint32_t number = 0;
        if (status && waits_because.empty())
            status = writer.append(message, number);
        if (status && waits_because.empty()) {
            if (punishment_) {
                punishment_->event.message_area = area;
                punishment_->event.message_number = number;
            }
            lines.push_back("message " + std::to_string(number) + " posted in area " + std::to_string(area) + " (" +
                            configured->name + ") from " + message.from + " to " + message.to);
        } else if (waits_because.empty()) {
            lines.push_back("message from " + message.from + " to " + message.to + " not posted in area " +
                            std::to_string(area) + ": " + status.message());
            errors_ << "pexhost: " << status.message() << "\n";
        }
    }
    for (const auto &line : lines)
        log(line);
    if (!waits_because.empty())
        wait_in_outbox(*configured, message, waits_because);
}

void SystemEffects::wait_in_outbox(const MessageArea &area, const NewMessage &message, const std::string &reason) {
    WaitingMessage waiting;
    waiting.area = area.number;
    waiting.base = area.base_path;
    waiting.message = message;
    if (waiting.message.when == 0)
        waiting.message.when = std::time(nullptr);
    if (const Status added = outbox_.add(waiting); !added) {
        log("message from " + message.from + " to " + message.to + " not posted in area " +
            std::to_string(area.number) + ": " + reason + "; and the outbox could not take it: " + added.message());
        errors_ << "pexhost: " << reason << "; " << added.message() << "\n";
        return;
    }
    log("message from " + message.from + " to " + message.to + " for area " + std::to_string(area.number) +
        " waits in the outbox as OUTBOX/" + waiting.name + ": " + reason);
}

void SystemEffects::deliver_waiting_messages() {
    deliver_outbox(system_directory_, config_, outbox_, [this](std::string_view line) { log(line); });
}

void SystemEffects::carrier_handlers_begin(const UserFields &user, std::string_view menu) {
    const RefusedNames list = RefusedNames::of_system(system_directory_);
    punishment_ = std::make_unique<Punishment>();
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
    if (!punishment_)
        return;
    const std::unique_ptr<Punishment> punishment = std::move(punishment_);
    RefusalEvent &event = punishment->event;
    event.level_after = user.level;
    event.expiry_level = user.expiry_level;
    // The lines the handlers appended are the list beyond its length before them (the lock
    // kept every rewrite out in between), read from there on only.
    event.list_lines = RefusedNames::of_system(system_directory_).lines_added_since(punishment->list_size, user.name);
    if (event.list_lines == 0 && event.level_after == event.level_before && !event.message_number)
        return;
    if (Status recorded = RefusalHistory(users_).record(event); !recorded)
        log("the punishment of " + user.name + " was not recorded: " + recorded.message());
}

std::string outbox_folder(const std::string &system_directory) { return system_file(system_directory, "OUTBOX/"); }

void deliver_outbox(const std::string &system_directory, const HostConfig &config, Outbox &outbox,
                    const std::function<void(std::string_view)> &log) {
    std::vector<WaitingMessage> waiting;
    std::vector<std::string> problems;
    if (const Status listed = outbox.list(waiting, problems); !listed) {
        log("outbox: " + listed.message());
        return;
    }
    // Made once here, so that the look each post takes at it finds it.
    if (outbox.folder_missing())
        if (const Status made = outbox.make_folder(); !made)
            log("outbox: " + made.message());
    for (const auto &problem : problems)
        log("outbox: " + problem);
    // A waiting file is data, not an order: it is delivered only to the base that pexhost.ini
    // gives its area, never to a path written in it.
    std::vector<std::string> bases;
    for (const WaitingMessage &message : waiting) {
        const MessageArea *configured = config.find_area(message.area);
        if (configured == nullptr || configured->base_path != message.base) {
            log("outbox: OUTBOX/" + message.name + " is for area " + std::to_string(message.area) + " in " +
                message.base + ", which is " +
                (configured == nullptr ? "not an area of pexhost.ini" : "not that area's base in pexhost.ini") +
                "; it is not delivered and stays where it is");
            continue;
        }
        if (std::find(bases.begin(), bases.end(), message.base) == bases.end())
            bases.push_back(message.base);
    }
    for (const std::string &base_path : bases) {
        BaseAppender base(system_file(system_directory, base_path));
        // A start does not wait out a held lock; the base's next post delivers instead.
        base.set_lock_timeout(std::chrono::milliseconds(std::min(config.lock_wait_milliseconds, 200)));
        BaseWriter writer;
        std::vector<std::string> repairs;
        const Status opened = base.open_for_writing(writer, repairs);
        for (const auto &repair : repairs)
            log("message base " + base_path + ": " + repair);
        DeliveryReport report;
        const Status delivered = opened ? deliver_waiting(writer, outbox, base_path, report) : opened;
        for (const auto &line : report.delivered)
            log(line);
        if (!delivered)
            log("outbox: messages for " + base_path + " still wait: " + delivered.message());
    }
}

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

bool SystemEffects::store_user(const UserFields &before, const UserFields &after) {
    WriteBackOutcome outcome;
    if (Status stored = users_.write_back(before, after, outcome); !stored) {
        log("the record of " + before.name + " was not written back: " + stored.message());
        errors_ << "pexhost: " << stored.message() << "\n";
        return false;
    }
    if (outcome.removed) {
        log("the record of " + before.name +
            " was not written back: the user was removed "
            "from the user base while on line, so the module's changes are dropped");
        return false;
    }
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
    out_ << "[dry run] log: " << format_log_line(local, node_, text);
}

void DryRunEffects::post(int16_t area, const NewMessage &message) {
    const MessageArea *configured = config_.find_area(area);
    out_ << "[dry run] message in area " << area;
    if (configured != nullptr)
        out_ << " (" << configured->name << ", " << configured->base_path << ")";
    else
        out_ << " (not configured: it would not be posted)";
    out_ << "\n[dry run]   from:    " << cp437_to_utf8(message.from)
         << "\n[dry run]   to:      " << cp437_to_utf8(message.to)
         << "\n[dry run]   subject: " << cp437_to_utf8(message.subject)
         << "\n[dry run]   private: " << (message.is_private ? "yes" : "no") << "\n";
    for (const auto &line : message.lines) {
        std::string shown = line;
        if (!shown.empty() && shown.back() == '\n')
            shown.pop_back();
        out_ << "[dry run]   | " << cp437_to_utf8(shown) << "\n";
    }
}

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
