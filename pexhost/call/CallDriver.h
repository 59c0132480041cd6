// One caller's call once they are in, as both front ends run it: the modules loaded, the
// new-mail notice, the menus shown and walked, the mail reader, and every event of the line
// routed to the Session. The front end gives a terminal and a source of events; where they
// come from (a socket and a clock, a script) is its own business. The caller's access level
// is followed here, for every front end: a level that may not log on ends the call before
// the modules, and from each menu on the keys, menus and mail areas are those open to the
// level the user base holds then.
#pragma once

#include "pexhost/call/TimeKeeper.h"
#include "pexhost/common/Status.h"
#include "pexhost/config/HostConfig.h"
#include "pexhost/editor/Drafts.h"
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/mail/Mailbox.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/session/Session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pexhost {

// What happens on the caller's line, as the call takes it.
struct CallEvent {
    enum class Kind {
        None,        // nothing for the call (a wait that ended without news)
        Typed,       // the caller typed `typed` at a menu, which the menus walk
        Menu,        // the caller moves to the menu named `text` (a script's move)
        Mail,        // the caller opens the reader or the editor: `text` is mail, mail-list or post AREA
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
    // The call looks at the caller's time again at that moment: a wait for the next event
    // still going on then ends with a None event. nullopt: no such moment. A source whose
    // events never wait (a script) has nothing to do.
    virtual void wake_at(std::optional<std::chrono::steady_clock::time_point> at) { (void)at; }
    // The caller's time is up at that moment: a source that waits ends the call then by
    // itself, inside a module's wait too, telling the caller goodbye, and gives TimedOut (or,
    // where an idle hang-up drops the carrier, CarrierLost), for the reason given. nullopt:
    // no end.
    virtual void end_call_at(std::optional<std::chrono::steady_clock::time_point> at, const std::string &goodbye,
                             const std::string &reason) {
        (void)at;
        (void)goodbye;
        (void)reason;
    }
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
    // The user base's spelling of the name a caller writes to; nullopt when no user has it.
    // Empty: every name is taken as typed.
    std::function<std::optional<std::string>(std::string_view name)> find_user;
    // Where the callers' drafts are kept (DraftFile); empty: the system directory.
    std::string draft_directory;
    // Where the caller's calls and time on line are kept and the expiry date applied (it
    // must outlive the call); null keeps nothing, as in a dry run.
    UserStore *user_base = nullptr;
    // The clock of the caller's time; the real one when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
};

// CallSetup's find_user over the user base; a failure to read it goes to log, and the
// name is then no user's.
std::function<std::optional<std::string>(std::string_view name)> user_finder(const UserStore &users,
                                                                             std::function<void(std::string_view)> log);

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
    // An action of the menus: the reader, or writing. false: the keys ran out (the line may
    // be gone), and the next event says why.
    bool run_action(const std::string &action);
    // false: the reader's keys ran out (the line may be gone).
    bool read_mail(const std::string &action);
    MailScan find_mail(MailScope scope = MailScope::All);

    // Writing (CallWriting.cpp). Each is false when the keys ran out while the caller wrote:
    // what they wrote is then their draft.
    bool post_in(int area);
    bool reply(const MailItem &original);
    // At the logon: a draft kept from a call that was lost is offered.
    void offer_draft();
    // Asks for the head (unless the draft has it), opens the editor on the draft and posts
    // what is saved; a caller the area or the flood limit turns away is told why.
    bool write(Draft draft, bool ask_head);
    // Why the caller may write no more now, or "" when they may.
    std::string flood_reached();
    // The quote of the message a draft answers, read from its base; empty when it is not a reply.
    std::vector<std::string> quote_of(const Draft &draft, std::size_t width);
    DraftFile draft_file();
    // The key that ends a screen before the menu is drawn over it; false: the keys ran out.
    bool pause();

    Session &session_;
    CallerTerminal &terminal_;
    CallEvents &events_;
    ReadingKeeper &keeper_;
    CallSetup setup_;
    MailUser mail_user_;           // whose mail: the caller as the modules left them at the start
    std::optional<MenuWalk> walk_; // over setup_.menus, when there are menus
    int written_ = 0;              // messages the caller posted in this call
    int waiting_ = 0;              // of those, the ones that went to the outbox
    TimeKeeper time_;
};

} // namespace pexhost
