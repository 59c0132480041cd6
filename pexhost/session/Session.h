// One caller's session: the data block the modules read, the services they call, the
// handlers they installed, and the events of the caller's line. The front ends (the
// scripted local session, the telnet node) feed events in; what the session changes in the
// system directory goes through SessionEffects, so that a dry run can print it instead.
#pragma once

#include "pex/pex.h"
#include "pexhost/common/Status.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/handlers/HandlerRegistry.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/jam/Messages.h"
#include "pexhost/line/CallerLine.h"
#include "pexhost/loader/ModuleLoader.h"
#include "pexhost/posting/Posting.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/users/UserRecord.h"

#include <array>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

// Everything a session writes outside the caller's screen.
class SessionEffects {
public:
    virtual ~SessionEffects() = default;
    virtual void log(std::string_view text) = 0;
    // Writes at once the log lines held back to go out with a later line (a system holds
    // the lines of a post made by the carrier handlers for the drop's last line). The
    // session calls it whenever the hold could last: before every service a module calls,
    // before every call into a module, and when it goes.
    virtual void release_held_lines() {}
    virtual void post(int16_t area, const NewMessage &message) = 0;
    // A message a caller wrote in the host's editor, posted the same way; what became of it
    // comes back, for the caller's screen.
    virtual PostOutcome post_written(int16_t area, const NewMessage &message) = 0;
    // The caller's record as the user base holds it now, read by user.number into user;
    // false when the user is no longer there (user is then left as it was). Without a user
    // base to read (a dry run), the record stays as the session has it.
    virtual bool reload_user(UserFields &user) {
        (void)user;
        return true;
    }
    // Writes the fields where after differs from before, each from before's value to after's;
    // the fields the module did not change stay as the user base has them. False when the
    // user base does not hold after's values now (the write failed, or the user was removed),
    // having said why.
    virtual bool store_user(const UserFields &before, const UserFields &after) = 0;
    // Around the calls of the carrier handlers, when a module installed any: user is the
    // caller's record before the first and after the last (written back), menu where the
    // line dropped. A system takes the lock of its list of refused names in between and
    // records what the handlers did.
    virtual void carrier_handlers_begin(const UserFields &user, std::string_view menu) {
        (void)user;
        (void)menu;
    }
    virtual void carrier_handlers_end(const UserFields &user) { (void)user; }
    // The end of the carrier handlers when the caller's record is written back with it:
    // after holds the handlers' changes to before (null: they changed nothing), and
    // end_of_call is the call's own last write (empty: none). Returns what store_user returns
    // (true when there was nothing to store). By default store_user, then
    // carrier_handlers_end with the record as stored, then end_of_call; a system makes all
    // three in one transaction of its user base.
    virtual bool finish_carrier_handlers(const UserFields &before, const UserFields *after,
                                         const std::function<void()> &end_of_call) {
        const bool stored = after == nullptr || store_user(before, *after);
        carrier_handlers_end(stored && after != nullptr ? *after : before);
        if (end_of_call)
            end_of_call();
        return stored;
    }
};

struct SessionSetup {
    std::string system_directory; // what HostSysPath shows; a '/' is added when missing
    HostConfig config;
    UserFields user;
    std::string menu = "MAIN";
    int32_t speed = 0; // bits per second; 0 for a local session
};

enum class SessionEnd { Running, Logoff, CarrierLost, HungUp };

class Session {
public:
    // Only one session may exist in a process at a time: the services find it through a
    // process-wide pointer, as they carry no context of their own.
    Session(SessionSetup setup, CallerLine &line, SessionEffects &effects, ScreenRenderer renderer);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Loads the module, fills its tables and runs its entry routine with argv[0] the
    // module's name. A result of 0 unloads it and drops what it registered; -1 keeps it.
    Status load_module(const std::string &name, const std::vector<std::string> &arguments,
                       const std::vector<std::string> &module_directories);

    // Events. Each is ignored once the session has ended.
    void move_to_menu(std::string_view menu);
    // True when a module took the key or the session acted on it (Alt-H), or the session
    // has ended; false leaves the key to the call.
    bool sysop_key(uint16_t bios_code);
    void carrier_lost(std::string_view reason);
    void logoff();
    // Posts a message the caller wrote in the host's editor through the session's effects.
    PostOutcome post_written(int16_t area, const NewMessage &message) { return effects_.post_written(area, message); }

    // Reads the caller's record again from the user base, as a module's next event would, so
    // that the host's own menus follow a change made meanwhile (the sysop's `user set`).
    // Nothing happens while a module runs or once the session has ended.
    void refresh_user();

    SessionEnd end() const { return end_; }
    bool running() const { return end_ == SessionEnd::Running; }
    const UserFields &user() const { return user_; }
    std::string menu() const { return menu_name_.data(); }
    std::size_t module_count() const { return modules_.size(); }
    const HandlerRegistry &handlers() const { return handlers_; }
    // Called with each piece of screen output as the caller's terminal gets it, in the
    // given rendering (the sysop's console watches through this).
    void watch_screen(std::function<void(std::string_view cp437_or_sgr, bool is_color, uint8_t attribute)> watcher);
    // The call's own write to the user base at its end (its time on line). A loss of carrier
    // makes it inside the carrier handlers' write, so that a drop writes the user base once;
    // empty for none.
    void set_end_of_call_write(std::function<void()> write) { end_of_call_write_ = std::move(write); }

    // The services, called through the module's table. Each call starts with
    // begin_service: the module is doing more work, so no log line waits for a later one.
    void begin_service() { effects_.release_held_lines(); }
    void print(std::string_view text);
    void set_color(uint8_t attribute);
    void key_out(int16_t key);
    char wait_key(const char *keys);
    void read_ini_value(const char *path, const char *key, char *destination, int16_t capacity);
    void log(std::string_view text);
    void hang_up();
    void message_begin(const char *line);
    void message_append(const char *line);
    void post_message(const char *from, const char *to, const char *subject, int16_t area, uint8_t is_private);
    void install_handler(int16_t kind, void *handler, void *context);
    void remove_handler(int16_t kind, void *handler, void *context);

    static Session *current();

private:
    struct Module {
        std::unique_ptr<LoadedModule> loaded;
    };

    void fill_tables(PexHeader &header);
    // Drops every registration of the module and closes it: when its load does not stay,
    // and for each module, last loaded first, when the session goes.
    void unload_module(const void *owner);
    void refresh_clock();
    // Every call into a module goes through here: the clock is refreshed first, the user
    // record is written back after, and a hang-up the module asked for is carried out.
    template <typename Call> auto call_module(const void *owner, Call &&call);
    // Reads the caller's record again before a module event, so that the module sees
    // every field as it is now, and puts it into the data block.
    void reload_user();
    void write_back_user();
    // The record with the fields the module changed, or nullopt when it changed none.
    std::optional<UserFields> changed_user() const;
    // Takes after as the caller's record when it was stored, else keeps what the base holds.
    void take_write_back(const UserFields &after, bool stored);
    void drop_line(std::string_view reason, SessionEnd end);
    // "level 20 -> 5" as the user base holds it after a drop, with what a module set that
    // could not be stored.
    std::string level_change(uint16_t before) const;
    void run_carrier_handlers();
    void finish_pending();

    SessionSetup setup_;
    CallerLine &line_;
    SessionEffects &effects_;
    ScreenRenderer renderer_;
    IniCache ini_cache_;
    HandlerRegistry handlers_;
    std::vector<Module> modules_;
    std::function<void(std::string_view, bool, uint8_t)> screen_watcher_;
    std::function<void()> end_of_call_write_;

    // The data block. The slots point into these, so they never move.
    UserRecordBytes user_record_{};
    UserFields user_;
    std::array<uint8_t, 3> date_{};
    std::array<uint8_t, 3> time_{};
    std::array<char, 128> menu_name_{};
    std::array<char, PEX_USER_NAME_SIZE> first_name_{};
    std::string system_path_;
    std::array<uint8_t, 512> system_record_{};

    std::vector<std::string> message_lines_;
    bool message_started_ = false;
    const void *running_module_ = nullptr;
    int depth_ = 0;
    bool hang_up_requested_ = false;
    bool line_dropped_in_wait_ = false;
    bool pending_cr_ = false;
    bool carrier_handlers_run_ = false;
    bool user_reloaded_ = false; // for the event being handled
    // While the carrier handlers run their changes stay in the data block, to be stored with
    // the record of what they did, in one write, when the last has run.
    bool write_back_deferred_ = false;
    // The level a module set that could not be stored; the user base keeps user_'s.
    std::optional<uint16_t> unstored_level_;
    SessionEnd end_ = SessionEnd::Running;
};

// printf-style formatting into a bounded buffer: never writes past it; a longer result is
// cut at the bound.
std::string format_bounded(const char *format, va_list arguments);

} // namespace pexhost
