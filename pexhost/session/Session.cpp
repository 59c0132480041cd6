// The session's data block, services and events. Calls into modules happen one at a time
// on this thread; what a module asks for that cannot happen inside its own call (a
// hang-up, the line dropping while it waits for a key) is carried out when it returns.
#include "pexhost/session/Session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace pexhost {

namespace {
// Gives modules pointers into the session's own buffers and a table of services, and runs each
// call into them through call_module. Before an outermost call the user is read again; after a
// call, what the module changed in the packed record is written back, and a hang-up or lost line
// noted meanwhile is carried out. A drop runs the carrier handlers once, with their changes
// gathered into one write at the end. The constructor sets current_session and the destructor
// clears it, and the services find their session through it, so only one session can exist at a
// time.
Session *current_session = nullptr;

// Cuts the text to N - 1 bytes and fills the rest with zeros, so nothing of a longer earlier text
// stays behind. With N = 8, "FILES" gives five letters and three zeros.
template <std::size_t N> void copy_text(std::array<char, N> &destination, std::string_view text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(destination.data(), text.data(), length);
    destination[length] = '\0';
    std::fill(destination.begin() + static_cast<std::ptrdiff_t>(length), destination.end(), '\0');
}

// Ends the user base's read that a drop's reload holds, on every way out of the drop.
class HeldReload {
public:
    explicit HeldReload(SessionEffects &effects) : effects_(effects) {}
    ~HeldReload() { effects_.end_held_reload(); }
    // A copy would end the held read a second time.
    HeldReload(const HeldReload &) = delete;
    HeldReload &operator=(const HeldReload &) = delete;

private:
    SessionEffects &effects_;
};

const char *end_name(SessionEnd end) {
    switch (end) {
    case SessionEnd::Logoff: return "logged off";
    case SessionEnd::CarrierLost: return "carrier lost";
    case SessionEnd::HungUp: return "hung up";
    case SessionEnd::Running: break;
    }
    return "running";
}
} // namespace

void register_services(void *services[PEX_SERVICE_COUNT]); // Services.cpp

std::string format_bounded(const char *format, va_list arguments) {
    if (format == nullptr)
        return {};
    constexpr std::size_t bound = 8192;
    char buffer[bound];
    const int written = std::vsnprintf(buffer, bound, format, arguments);
    if (written < 0)
        return {};
    // vsnprintf returns the length the whole text would have had. For 9000 bytes the buffer holds
    // 8191 and a terminator, and the smaller of the two is taken.
    return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(written), bound - 1));
}

Session *Session::current() { return current_session; }

Session::Session(SessionSetup setup, CallerLine &line, SessionEffects &effects, ScreenRenderer renderer)
    : setup_(std::move(setup)), line_(line), effects_(effects), renderer_(std::move(renderer)) {
    current_session = this;
    user_ = setup_.user;
    pack_user_record(user_, user_record_);
    copy_text(menu_name_, setup_.menu);
    // Without a blank, find gives npos and substr takes the whole name; "ANNA LEE" gives "ANNA".
    copy_text(first_name_, std::string_view(user_.name).substr(0, user_.name.find(' ')));
    system_path_ = setup_.system_directory;
    if (system_path_.empty() || system_path_.back() != '/')
        system_path_ += '/';
    const std::string &system_name = setup_.config.system_name;
    // The name stops one byte short of the sysop name's place, so a long one cannot run into it.
    std::memcpy(system_record_.data(), system_name.data(),
                std::min<std::size_t>(system_name.size(), PEX_SYSTEM_SYSOP_NAME - 1));
    const std::string &sysop = setup_.config.sysop_name;
    std::memcpy(system_record_.data() + PEX_SYSTEM_SYSOP_NAME, sysop.data(),
                std::min<std::size_t>(sysop.size(), PEX_USER_NAME_SIZE - 1));
    refresh_clock();
}

// The order matters: the log-off writes back and logs while the modules are still loaded, held
// lines go out before module code is unloaded, and current_session is cleared last, so that a
// service called during an unload still finds the session.
Session::~Session() {
    if (running())
        logoff();
    effects_.release_held_lines();
    while (const void *last = handlers_.last_module())
        unload_module(last);
    current_session = nullptr;
}

void Session::unload_module(const void *owner) {
    // The handlers go first, while the header that owner points to still exists; erasing the entry
    // destroys the loaded module.
    handlers_.unload_module(owner);
    std::erase_if(modules_, [&](const Module &m) { return m.loaded->header() == owner; });
}

// The watcher gets either a text with false and 0, from print, or an empty text with true and the
// attribute, from set_color.
void Session::watch_screen(std::function<void(std::string_view, bool, uint8_t)> watcher) {
    screen_watcher_ = std::move(watcher);
}

void Session::refresh_clock() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_mon counts from 0 and tm_year from 1900: for March 2025 they are 2 and 125, stored as 3
    // and 25. The arrays are rewritten in place, so modules see the new values through the
    // pointers they hold.
    date_ = {static_cast<uint8_t>(local.tm_mday), static_cast<uint8_t>(local.tm_mon + 1),
             static_cast<uint8_t>(local.tm_year % 100)};
    time_ = {static_cast<uint8_t>(local.tm_hour), static_cast<uint8_t>(local.tm_min), static_cast<uint8_t>(local.tm_sec)};
}

// The slots point at the session's members, so later changes show without filling the tables
// again. Those buffers must stay where they are while a module is loaded. The speed is a copy.
// Slots not set here are null.
void Session::fill_tables(PexHeader &header) {
    std::fill(std::begin(header.services), std::end(header.services), nullptr);
    register_services(header.services);
    for (auto &slot : header.data)
        slot.ptr = nullptr;
    header.data[PEX_SLOT_USER].ptr = user_record_.data();
    header.data[PEX_SLOT_DATE].ptr = date_.data();
    header.data[PEX_SLOT_TIME].ptr = time_.data();
    header.data[PEX_SLOT_MENU_NAME].ptr = menu_name_.data();
    header.data[PEX_SLOT_TEXT_F].ptr = first_name_.data();
    header.data[PEX_SLOT_SYS_PATH].ptr = system_path_.data();
    header.data[PEX_SLOT_RECORD_S].ptr = system_record_.data();
    header.data[PEX_SLOT_VALUE_B].value = setup_.speed;
}

// The one way into module code, used for entry points and handlers alike. depth_ counts calls
// within calls: the reload before and the pending work after belong to the outermost call only,
// while the write-back follows every call. The call must return a value.
template <typename Call> auto Session::call_module(const void *owner, Call &&call) {
    effects_.release_held_lines();                    // the module may crash or wait
    const IniCache::Burst settings_reads(ini_cache_); // see IniCache: one look per file
    // Put back afterwards, so that a handler the outer module installs after an inner call is
    // credited to the outer one.
    const void *outer = running_module_;
    running_module_ = owner;
    // A reload packs the record anew and would wipe changes not yet written. It is therefore
    // skipped inside a call, after a drop's own reload, and between carrier handlers, where the
    // deferred changes exist only in the packed record.
    if (depth_ == 0 && !user_reloaded_ && !write_back_deferred_)
        reload_user();
    ++depth_;
    refresh_clock();
    auto result = call();
    --depth_;
    running_module_ = outer;
    write_back_user();
    // Only here has the last module returned, so handlers may run and the line may be dropped.
    if (depth_ == 0) {
        user_reloaded_ = false;
        finish_pending();
    }
    return result;
}

void Session::reload_user(bool held) {
    user_reloaded_ = true;
    // A copy, so that user_ stays whole when the read does not succeed.
    UserFields current = user_;
    // A user removed meanwhile keeps the record last read; the write-back then finds the
    // user gone and drops the module's changes.
    if (held ? effects_.reload_held_user(current) : effects_.reload_user(current))
        user_ = std::move(current);
    pack_user_record(user_, user_record_);
    copy_text(first_name_, std::string_view(user_.name).substr(0, user_.name.find(' ')));
}

void Session::refresh_user() {
    if (!running() || depth_ != 0)
        return;
    reload_user();
    // Cleared again, so that the next call into a module still reads the user afresh.
    user_reloaded_ = false;
}

void Session::finish_pending() {
    if (hang_up_requested_) {
        // Cleared before the drop, because the carrier handlers go through call_module, which
        // comes back here. After the drop running() is false, and a line lost in the same call is
        // not handled a second time.
        hang_up_requested_ = false;
        drop_line("the module hung up the line", SessionEnd::HungUp);
    }
    if (line_dropped_in_wait_ && running()) {
        line_dropped_in_wait_ = false;
        // A line closed in the normal way is a log-off and runs no carrier handlers.
        if (line_.closing_normally())
            logoff();
        else
            carrier_lost("the line dropped while a module waited for a key");
    }
}

// Compares the packed record, which modules write into, with user_, the record last read or
// stored. Starting from user_ keeps each field not copied below as it was.
std::optional<UserFields> Session::changed_user() const {
    const UserFields changed = unpack_user_record(user_record_);
    UserFields after = user_;
    // Name and number are the caller's identity; the other fields are the module's to change.
    after.alias = changed.alias;
    after.phone = changed.phone;
    after.city = changed.city;
    after.language = changed.language;
    after.level = changed.level;
    after.expiry_level = changed.expiry_level;
    if (after.alias == user_.alias && after.phone == user_.phone && after.city == user_.city &&
        after.language == user_.language && after.level == user_.level && after.expiry_level == user_.expiry_level)
        return std::nullopt;
    return after;
}

void Session::take_write_back(const UserFields &after, bool stored) {
    // What could not be stored is not taken as stored: the next write-back tries again, and
    // the drop's line says what the user base keeps.
    if (!stored) {
        // Only a level that failed to be stored is remembered, for level_change; a failure with
        // the level unchanged clears it.
        unstored_level_ = after.level != user_.level ? std::optional<uint16_t>(after.level) : std::nullopt;
        return;
    }
    unstored_level_.reset();
    user_ = after;
}

void Session::write_back_user() {
    if (write_back_deferred_)
        return;
    if (const std::optional<UserFields> after = changed_user())
        take_write_back(*after, effects_.store_user(user_, *after));
}

// With a level of 10 before, a module's 5 that failed gives "level 10 kept: the module's 5 was not
// stored". If 5 was stored and a later 3 failed, it gives "level 10 -> 5 (the module's 3 was not
// stored)".
std::string Session::level_change(uint16_t before) const {
    if (unstored_level_ && user_.level == before)
        return "level " + std::to_string(before) + " kept: the module's " + std::to_string(*unstored_level_) +
               " was not stored";
    std::string text = "level " + std::to_string(before) +
                       (user_.level == before ? std::string(" kept") : " -> " + std::to_string(user_.level));
    if (unstored_level_)
        text += " (the module's " + std::to_string(*unstored_level_) + " was not stored)";
    return text;
}

Status Session::load_module(const std::string &name, const std::vector<std::string> &arguments,
                            const std::vector<std::string> &module_directories) {
    std::string path;
    if (Status found = find_module(name, module_directories, path); !found)
        return found;
    std::unique_ptr<LoadedModule> loaded;
    if (Status opened = open_module(name, path, loaded); !opened)
        return opened;
    PexHeader *header = loaded->header();
    // Modules are told apart by their header. The check comes before fill_tables, which would
    // otherwise write into the tables of a module already in use.
    if (handlers_.has_module(header))
        return Status::failure(path + ": module " + name + " is loaded already");
    fill_tables(*header);

    std::vector<std::string> texts;
    texts.push_back(name);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    // The pointers are taken once texts is complete, since growing it could move the strings. With
    // two arguments argc is 3 and argv[3] is null. The strings end with this function, so a module
    // that stays loaded must copy what it wants to keep.
    std::vector<char *> argv;
    for (auto &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const auto argc = static_cast<int16_t>(texts.size());

    // Entered in both lists before its entry runs, so that handlers installed there belong to a
    // known module. From here on only the raw header pointer is used, and it is invalid after the
    // unload below.
    modules_.push_back({std::move(loaded)});
    handlers_.add_module(header);
    const int16_t result = call_module(header, [&] { return header->entry(argc, argv.data()); });
    if (result != PEX_RESULT_STAY_LOADED) {
        // A module that ends here serves nobody on this call: the sysop should know.
        log("module " + name + " ended at its start (it returned " + std::to_string(result) + ")");
        unload_module(header);
    }
    // A module that ran and ended at once still counts as loaded without failure.
    return Status::success();
}

void Session::move_to_menu(std::string_view menu) {
    if (!running())
        return;
    copy_text(menu_name_, menu);
}

// True means the key is used up, which includes each key pressed after the session's end.
bool Session::sysop_key(uint16_t bios_code) {
    if (!running())
        return true;
    for (const auto &handler : handlers_.of_kind<PEX_HANDLER_KIND_KEY>()) {
        // An earlier handler may have ended the session or removed this one, so both are checked
        // before each call.
        if (!running() || !handlers_.contains(handler.registration))
            continue;
        const int16_t taken = call_module(handler.registration.owner, [&] { return handler.routine(bios_code); });
        if (taken == 1 || !running())
            return true;
    }
    // Alt-H hangs up only when no handler took it; other keys go back to the caller.
    if (bios_code != PEX_KEY_ALT_H)
        return false;
    drop_line("the sysop pressed Alt-H and no module took the key", SessionEnd::HungUp);
    return true;
}

// Ends the session for a line that is gone. The level is noted after the reload, so the log
// compares with what the user base held at the drop. end_ is set before the handlers run, so a
// hang-up or a second drop they ask for returns at once.
void Session::carrier_lost(std::string_view reason) {
    if (!running())
        return;
    const HeldReload held(effects_);
    reload_user(true);
    const uint16_t level_before = user_.level;
    const std::string where = menu();
    line_.hang_up();
    end_ = SessionEnd::CarrierLost;
    run_carrier_handlers();
    // Written once the modules have had their say, so that it tells what the drop cost.
    log(user_.name + ": carrier lost in " + where + " (" + std::string(reason) + "); " + level_change(level_before));
    // With no handler to call, call_module did not clear the flag.
    user_reloaded_ = false;
}

void Session::drop_line(std::string_view reason, SessionEnd end) {
    if (!running())
        return;
    const HeldReload held(effects_);
    // Inside a module's call the reload is left out, since it would overwrite what that module has
    // already changed in the packed record.
    if (depth_ == 0)
        reload_user(true);
    const uint16_t level_before = user_.level;
    // Copied before the handlers run, as they can write to the menu name's buffer.
    const std::string where = menu();
    line_.hang_up();
    end_ = end;
    run_carrier_handlers();
    log(user_.name + ": line dropped in " + where + " (" + std::string(reason) + "); " + level_change(level_before));
    if (depth_ == 0)
        user_reloaded_ = false;
}

// Runs the handlers at most once in a session. With none installed, changes still in the packed
// record are simply written back.
void Session::run_carrier_handlers() {
    if (carrier_handlers_run_)
        return;
    carrier_handlers_run_ = true;
    const auto registrations = handlers_.of_kind<PEX_HANDLER_KIND_CARRIER>();
    if (registrations.empty()) {
        write_back_user();
        return;
    }
    effects_.carrier_handlers_begin(user_, menu());
    // Holds the write-backs: if one handler takes the level from 10 to 8 and the next to 5, a
    // single write from 10 to 5 follows.
    write_back_deferred_ = true;
    for (const auto &handler : registrations) {
        // A handler that an earlier one removed is skipped.
        if (!handlers_.contains(handler.registration))
            continue;
        call_module(handler.registration.owner, [&] { return handler.routine(); });
    }
    write_back_deferred_ = false;
    const std::optional<UserFields> after = changed_user();
    // Called even when nothing changed, with a null record, because the punishment and the call's
    // last write still have to go out.
    const bool stored = effects_.finish_carrier_handlers(user_, after ? &*after : nullptr, end_of_call_write_);
    if (after)
        take_write_back(*after, stored);
}

void Session::logoff() {
    if (!running())
        return;
    end_ = SessionEnd::Logoff;
    // Takes in changes still in the packed record, before the line that closes the call is logged.
    write_back_user();
    log(user_.name + " " + end_name(end_));
}

// Services.

void Session::print(std::string_view text) {
    const std::string bytes = renderer_.text(text);
    if (!bytes.empty())
        line_.send(bytes);
    // The watcher gets the text as the module gave it, not the rendered bytes, and also when
    // rendering gave nothing to send.
    if (screen_watcher_)
        screen_watcher_(text, false, 0);
}

void Session::set_color(uint8_t attribute) {
    const std::string bytes = renderer_.color(attribute);
    if (!bytes.empty())
        line_.send(bytes);
    if (screen_watcher_)
        screen_watcher_({}, true, attribute);
}

void Session::key_out(int16_t key) {
    // Only the low byte counts: 0x0141 prints "A". A CR goes out as CR LF.
    const auto byte = static_cast<char>(static_cast<uint8_t>(key & 0xFF));
    print(byte == '\r' ? std::string_view("\r\n") : std::string_view(&byte, 1));
}

// Waits for one of the accepted keys and drops the others. Null or empty keys accept nothing, so
// the wait then lasts until the line drops and gives a zero byte.
char Session::wait_key(const char *keys) {
    ini_cache_.next_burst(); // the settings may be edited while the module waits
    const std::string_view accepted = keys != nullptr ? keys : "";
    while (true) {
        // Once the line has dropped, each further wait in the same call returns at once without
        // reading.
        const std::optional<char> next = line_dropped_in_wait_ ? std::nullopt : line_.next_byte();
        if (!next) {
            // The caller is gone: give the first accepted key so that the module can finish;
            // the session then ends as a loss of carrier.
            line_dropped_in_wait_ = true;
            return accepted.empty() ? '\0' : accepted.front();
        }
        char key = *next;
        // Enter may arrive as CR, LF or both. For CR LF, the CR sets pending_cr_ and the LF after
        // it is skipped, so one key results; an LF alone is turned into a CR.
        if (key == '\n' && pending_cr_) {
            pending_cr_ = false;
            continue;
        }
        pending_cr_ = key == '\r';
        if (key == '\n')
            key = '\r';
        if (key != '\0' && accepted.find(key) != std::string_view::npos) {
            line_.used_input();
            return key;
        }
    }
}

void Session::read_ini_value(const char *path, const char *key, char *destination, int16_t capacity) {
    if (path == nullptr || key == nullptr || destination == nullptr)
        return;
    // Qualified because the member of the same name hides the free function.
    pexhost::read_ini_value(ini_cache_, path, key, destination, capacity);
}

void Session::log(std::string_view text) { effects_.log(text); }

void Session::hang_up() {
    if (!running())
        return;
    // Only noted: the module goes on running until it returns, and repeated requests in one call
    // make one drop.
    hang_up_requested_ = true;
}

// Starts a message over; lines gathered for one not yet posted are lost.
void Session::message_begin(const char *line) {
    message_lines_.clear();
    message_lines_.emplace_back(line != nullptr ? line : "");
    message_started_ = true;
}

void Session::message_append(const char *line) {
    // An append without a begin starts a message of its own.
    if (!message_started_)
        message_lines_.clear();
    message_started_ = true;
    message_lines_.emplace_back(line != nullptr ? line : "");
}

void Session::post_message(const char *from, const char *to, const char *subject, int16_t area, uint8_t is_private) {
    NewMessage message;
    message.from = from != nullptr ? from : "";
    message.to = to != nullptr ? to : "";
    message.subject = subject != nullptr ? subject : "";
    message.lines = std::move(message_lines_);
    // Only 1 means private; other nonzero values do not.
    message.is_private = is_private == 1;
    // A moved-from vector has no certain content, so it is cleared before the next message.
    message_lines_.clear();
    message_started_ = false;
    effects_.post(area, message);
}

void Session::install_handler(int16_t kind, void *handler, void *context) {
    // The handler is credited to the module now running, so that unloading it can find its
    // handlers. The service returns nothing, so a refusal shows only in the log.
    if (Status refused = handlers_.install(kind, handler, context, running_module_); !refused)
        log(refused.message());
}

void Session::remove_handler(int16_t kind, void *handler, void *context) { handlers_.remove(kind, handler, context); }

} // namespace pexhost
