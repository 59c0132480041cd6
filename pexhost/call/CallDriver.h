// One caller's call once they are in, as both front ends run it: the modules loaded, the
// new-mail notice, the menus shown and walked, the mail reader, and every event of the line
// routed to the Session. The front end gives a terminal and a source of events; where they
// come from (a socket and a clock, a script) is its own business. The caller's access level
// is followed here, for every front end: a level that may not log on ends the call before
// the modules, and from each menu on the keys, menus and mail areas are those open to the
// level the user base holds then.
#pragma once

#include "pexhost/common/Status.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/mail/Mailbox.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/session/Session.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pexhost {

// What happens on the caller's line, as the call takes it.
struct CallEvent {
    enum class Kind {
        None,        // nothing for the call (a wait that ended without news)
        Typed,       // the caller typed `typed` at a menu, which the menus walk
        Menu,        // the caller moves to the menu named `text` (a script's move)
        Mail,        // the caller opens the reader: `text` is mail or mail-list
        SysopKeys,   // the sysop pressed `keys`, in order
        CarrierLost, // the carrier is gone, for the reason in `text`
        Shutdown,    // the system stops: the caller is told and logged off
        TimedOut,    // the caller's time is up: the goodbye is on its way, they are logged off
        Logoff,      // the caller logs off (a script's logoff, or its end)
    };
    explicit CallEvent(Kind kind = Kind::None, std::string text = {}) : kind(kind), text(std::move(text)) {}
    static CallEvent typed_key(char key) {
        CallEvent event(Kind::Typed);
        event.typed = key;
        return event;
    }
    static CallEvent sysop_keys(std::vector<uint16_t> keys) {
        CallEvent event(Kind::SysopKeys);
        event.keys = std::move(keys);
        return event;
    }

    Kind kind;
    char typed = 0;
    std::string text;
    std::vector<uint16_t> keys;
};

// The caller's terminal size as the line knows it; 0 where it is not known.
struct TerminalSize {
    int columns = 0;
    int rows = 0;
};

// Where a call's events come from.
class CallEvents {
public:
    virtual ~CallEvents() = default;
    // Waits for the next event.
    virtual CallEvent next() = 0;
    // A key for the host's own screens (the notice of new mail, the reader), waiting for it;
    // nullopt when the line is gone or the keys for them ran out.
    virtual std::optional<char> host_key() = 0;
    virtual TerminalSize size() const { return {}; }
};

// How the caller is told of new mail before the first menu.
enum class MailNotice {
    Line,      // one line, and on to the menu
    PressAKey, // the notice, then a wait for any key
};

struct CallSetup {
    std::string system_directory; // where the caller's mail is looked for
    HostConfig config;
    std::vector<ModuleLoad> modules;             // in load order
    std::vector<std::string> module_directories; // where they are looked for, in order
    std::optional<MenuSet> menus;                // none: menu moves show nothing
    MailNotice mail_notice = MailNotice::Line;
    // Each menu the caller enters after the first, once the session is in it.
    std::function<void(const std::string &menu)> entered_menu;
    // Asked before each move through the menus: menus read again since the last ask, or
    // nullopt to keep those in use.
    std::function<std::optional<MenuSet>()> fresh_menus;
    // A module that did not load, before the log says so.
    std::function<void(const Status &refusal)> module_refused;
    // Whose mail the caller reads, as the user base knows them (the names they held before
    // included); empty: the caller's present name alone.
    std::function<MailUser(const UserFields &caller)> mail_user;
};

class CallDriver {
public:
    // The session, terminal, events and keeper must outlive the driver. The terminal's
    // screen is the session's once the session runs.
    CallDriver(Session &session, CallerTerminal &terminal, CallEvents &events, ReadingKeeper &keeper, CallSetup setup);
    CallDriver(const CallDriver &) = delete;
    CallDriver &operator=(const CallDriver &) = delete;

    // The whole call: the modules, the mail notice, the first menu, then every event until
    // the session ends.
    void run();

private:
    // Whether the caller's level, as the user base holds it now, may still be on line. When
    // not, the caller has been told and logged off: a logoff by the host, which the modules
    // do not take for a loss of carrier. at_logon: before the modules, the call's start.
    bool level_may_stay(bool at_logon);
    int level() const { return session_.user().level; }
    void load_modules();
    void tell_of_new_mail();
    // Menus read again in the meantime take over, the walk carried to the menu of the same
    // name in them (or their first).
    void take_fresh_menus();
    // The walk over setup_.menus from that menu (their first when they have none of the
    // name), at the caller's level.
    void walk_from(const std::string &menu);
    void enter(const std::string &menu);
    void show(const std::string &menu, int columns);
    void handle(const CallEvent &event);
    void press(char key);
    void tell_closed(); // a key or menu closed to the caller's level
    // false: the reader's keys ran out (the line may be gone).
    bool read_mail(const std::string &action);
    MailScan find_mail(MailScope scope = MailScope::All);

    Session &session_;
    CallerTerminal &terminal_;
    CallEvents &events_;
    ReadingKeeper &keeper_;
    CallSetup setup_;
    MailUser mail_user_;           // whose mail: the caller as the modules left them at the start
    std::optional<MenuWalk> walk_; // over setup_.menus, when there are menus
};

} // namespace pexhost
