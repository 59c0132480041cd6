// Writing a session's effects, and printing them instead for a dry run. A failure to
// write is never fatal to the session: it is reported in the log, or on standard error
// when the log itself cannot be written.
#include "pexhost/session/Effects.h"

#include "pexhost/log/LogFile.h"
#include "pexhost/screen/Screen.h"

#include <ctime>

namespace pexhost {

std::string system_file(const std::string &system_directory, const std::string &path) {
    if (!path.empty() && path.front() == '/')
        return path;
    return system_directory + path;
}

SystemEffects::SystemEffects(std::string system_directory, const HostConfig &config,
                             UserStore &users, int node, std::ostream &errors)
    : system_directory_(std::move(system_directory)), config_(config), users_(users),
      node_(node), errors_(errors), log_file_(system_file(system_directory_, config_.log_file)) {}

void SystemEffects::log(std::string_view text) {
    if (Status written = log_file_.append(node_, text); !written)
        errors_ << "pexhost: " << written.message() << "\n";
}

void SystemEffects::post(int16_t area, const NewMessage &message) {
    const MessageArea *configured = config_.find_area(area);
    if (configured == nullptr) {
        log("message from " + message.from + " to " + message.to + " not posted: area " +
            std::to_string(area) + " is not configured in pexhost.ini");
        return;
    }
    MessageBase base(system_file(system_directory_, configured->base_path));
    uint32_t number = 0;
    std::vector<std::string> repairs;
    const Status posted = base.post(message, number, repairs);
    for (const auto &repair : repairs)
        log("message base " + configured->base_path + ": " + repair);
    if (!posted) {
        log("message from " + message.from + " to " + message.to + " not posted in area " +
            std::to_string(area) + ": " + posted.message());
        errors_ << "pexhost: " << posted.message() << "\n";
        return;
    }
    log("message " + std::to_string(number) + " posted in area " + std::to_string(area) + " (" +
        configured->name + ") from " + message.from + " to " + message.to);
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

void SystemEffects::store_user(const UserFields &before, const UserFields &after) {
    WriteBackOutcome outcome;
    if (Status stored = users_.write_back(before, after, outcome); !stored) {
        log("the record of " + before.name + " was not written back: " + stored.message());
        errors_ << "pexhost: " << stored.message() << "\n";
        return;
    }
    if (outcome.removed)
        log("the record of " + before.name + " was not written back: the user was removed "
            "from the user base while on line, so the module's changes are dropped");
    for (const auto &field : outcome.overwritten)
        log("the record of " + before.name + ": " + field.field + " was changed to " +
            field.stored + " elsewhere while a module changed it from " + field.before + " to " +
            field.after + "; the module's " + field.after + " is written");
}

DryRunEffects::DryRunEffects(const HostConfig &config, int node, std::ostream &out)
    : config_(config), node_(node), out_(out) {}

void DryRunEffects::log(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    out_ << "[dry run] log: " << cp437_to_utf8(format_log_line(local, node_, text));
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

void DryRunEffects::store_user(const UserFields &before, const UserFields &after) {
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
}

} // namespace pexhost
