// The call's steps and its event loop. Both front ends reach the caller's screen through the
// session (which renders it and lets the sysop's console watch), so the host's own screens
// here look the same as a module's output on either.
#include "pexhost/call/CallDriver.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/mail/MessageReader.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace pexhost {

// Members are initialised in the order the class declares them, so time_ must stay declared after
// setup_ and the references. It is built from setup_, not from the parameter, which has been moved
// from by then.
CallDriver::CallDriver(Session &session, CallerTerminal &terminal, CallEvents &events, ReadingKeeper &keeper,
                       CallSetup setup)
    : session_(session), terminal_(terminal), events_(events), keeper_(keeper), setup_(std::move(setup)),
      time_(session_, terminal_, events_, setup_.config, setup_.user_base, setup_.clock) {}

void CallDriver::run() {
    // An expiry date that passed counts before the level's right to log on is looked at.
    time_.apply_expiry();
    // A caller turned away here leaves before log_on(), so finish() at the end runs only for a
    // call that was logged on.
    if (!level_may_stay(true))
        return;
    time_.log_on();
    load_modules();
    // Built after the modules have run, so a name they changed is the one used. This replaces the
    // whole record, level included; the level_may_stay(false) that follows puts the level back.
    mail_user_ = setup_.mail_user ? setup_.mail_user(session_.user())
                                  : MailUser{session_.user().name, session_.user().number, {}};
    if (session_.running() && level_may_stay(false))
        tell_of_new_mail();
    if (session_.running())
        offer_draft();
    if (setup_.menus)
        walk_from(session_.menu());
    // Menus read again before the call reached its first one.
    take_fresh_menus();
    // A first menu the caller may not enter (a module's choice of one) is never entered:
    // the menus' first is open to every level that may log on.
    if (walk_ && !may_enter(walk_->current(), level()))
        walk_from(setup_.menus->first().name);
    // The walk can stand in another menu than the session, as when the session's menu is unknown
    // or closed to the caller. The session is then moved to the walk's menu, so both agree before
    // the first event.
    if (walk_ && walk_->current().name != session_.menu())
        enter(walk_->current().name);
    show(session_.menu(), events_.size().columns);
    while (session_.running()) {
        time_.before_wait();
        // before_wait() can end the session, so it is asked again before a wait that might
        // otherwise block.
        if (session_.running())
            handle(events_.next());
    }
    time_.finish();
}

// Returns false for a session that has already ended too, so callers need only this one test. On
// success the level is copied to mail_user_ and the walk, which keep their own.
bool CallDriver::level_may_stay(bool at_logon) {
    if (!at_logon)
        session_.refresh_user();
    if (!session_.running())
        return false;
    const int now = level();
    if (setup_.config.levels.may_log_on(now)) {
        mail_user_.level = now;
        if (walk_)
            walk_->set_level(now);
        return true;
    }
    const LevelProfile *profile = setup_.config.levels.profile_for(now);
    // With level 5 and no profile reaching that low, the log reads "level 5 is below every
    // profile, which may not log on".
    const std::string why = "level " + std::to_string(now) +
                            (profile == nullptr ? " is below every profile" : " is of the profile " + profile->name) +
                            ", which may not log on";
    terminal_.color(0x0C);
    if (at_logon) {
        terminal_.print("\nYour access level does not let you log on here. Goodbye.\n");
        session_.log(session_.user().name + " may not log on: " + why);
    } else {
        terminal_.print("\nYour access level was lowered and no longer lets you stay on line. Goodbye.\n");
        session_.log(session_.user().name + " logged off by the host: " + why);
    }
    session_.logoff();
    return false;
}

void CallDriver::load_modules() {
    for (const ModuleLoad &module : setup_.modules) {
        // A module may end the call while it loads; the rest are then skipped. One that merely
        // fails to load is reported and the next is tried.
        if (!session_.running())
            break;
        if (Status loaded = session_.load_module(module.name, module.arguments, setup_.module_directories); !loaded) {
            if (setup_.module_refused)
                setup_.module_refused(loaded);
            session_.log("module " + module.name + " not loaded: " + loaded.message());
        }
    }
}

void CallDriver::tell_of_new_mail() {
    const std::string notice = new_mail_notice(find_mail(MailScope::NewCount).new_count());
    if (notice.empty())
        return;
    terminal_.color(0x0E);
    if (setup_.mail_notice == MailNotice::Line) {
        terminal_.print(notice + "\n");
        return;
    }
    terminal_.print("\n" + notice + ". Press a key to go on.");
    // Without a key nothing more is printed; run() goes on, and its later steps test the session
    // themselves.
    if (events_.host_key())
        terminal_.print("\n");
}

void CallDriver::take_fresh_menus() {
    if (!walk_ || !setup_.fresh_menus)
        return;
    std::optional<MenuSet> fresh = setup_.fresh_menus();
    if (!fresh)
        return;
    // A copy, because the walk runs over setup_.menus and the next assignment replaces that set.
    // The old walk must not be used again until walk_from() has rebuilt it.
    const std::string at = walk_->current().name;
    setup_.menus = std::move(*fresh);
    walk_from(at);
}

// Needs setup_.menus to be set. It changes only the walk; moving the session is left to enter().
void CallDriver::walk_from(const std::string &menu) {
    walk_.emplace(*setup_.menus, menu);
    walk_->set_level(level());
}

void CallDriver::enter(const std::string &menu) {
    session_.move_to_menu(menu);
    time_.entered_menu();
    if (setup_.entered_menu)
        setup_.entered_menu(menu);
}

void CallDriver::show(const std::string &name, int columns) {
    if (!setup_.menus || !session_.running())
        return;
    if (const Menu *menu = setup_.menus->find(name))
        show_menu(terminal_, menu_seen_at(*setup_.menus, *menu, level()), columns, time_.prompt_note());
}

void CallDriver::handle(const CallEvent &event) {
    switch (event.kind) {
    case CallEvent::Kind::None: break;
    case CallEvent::Kind::Typed: press(event.typed); break;
    case CallEvent::Kind::Menu: {
        if (!level_may_stay(false))
            break;
        // The level was refreshed just above, so the menu is judged by the present one. A name the
        // menus do not have is still entered by the session, but the walk stays where it was and
        // nothing is drawn.
        const Menu *menu = setup_.menus ? setup_.menus->find(event.text) : nullptr;
        if (menu != nullptr && !may_enter(*menu, level())) {
            session_.log(session_.user().name + " kept out of menu " + menu->name + ": it needs level " +
                         std::to_string(menu->level) + ", the caller has " + std::to_string(level()));
            tell_closed();
            show(session_.menu(), events_.size().columns);
            break;
        }
        enter(event.text);
        if (walk_ && menu != nullptr)
            walk_from(event.text);
        show(event.text, events_.size().columns);
        break;
    }
    case CallEvent::Kind::Mail:
        if (level_may_stay(false) && run_action(event.text))
            show(session_.menu(), 0);
        break;
    case CallEvent::Kind::SysopKeys:
        // The session gets each key first; the time keeper sees only those it did not take.
        for (const uint16_t key : event.keys)
            if (!session_.sysop_key(key))
                time_.sysop_key(key);
        break;
    case CallEvent::Kind::CarrierLost: session_.carrier_lost(event.text); break;
    case CallEvent::Kind::Shutdown:
        terminal_.color(0x0C);
        terminal_.print("\n\nThe system is shutting down. Thank you for calling; goodbye.\n");
        session_.logoff();
        break;
    case CallEvent::Kind::TimedOut: // the goodbye is on its way: logged off, not punished
    case CallEvent::Kind::Logoff: session_.logoff(); break;
    }
}

void CallDriver::tell_closed() {
    terminal_.color(0x0C);
    terminal_.print("That option needs a higher access level.\n");
}

void CallDriver::press(char key) {
    if (!walk_)
        return;
    // The level is read again only for a key that is a choice in this menu, and before the walk
    // takes the key, so the walk decides by the new level.
    if (menu_choice(walk_->current(), key) && !level_may_stay(false))
        return;
    // On Moved the walk already stands in the new menu while the session is still in the old one.
    const MenuWalk::Step step = walk_->press(key);
    if (step == MenuWalk::Step::Nothing)
        return;
    terminal_.used_input();
    terminal_.print(std::string(1, ascii_upper(key)) + "\n");
    switch (step) {
    // Only the prompt is printed again; the menu above it still stands.
    case MenuWalk::Step::Closed:
        tell_closed();
        terminal_.color(0x07);
        terminal_.print("Your choice: ");
        break;
    case MenuWalk::Step::Action:
        // A carrier lost in the reader or the editor is lost in this menu: the next event
        // says so.
        if (run_action(walk_->action()))
            show(walk_->current().name, 0);
        break;
    case MenuWalk::Step::Logoff:
        terminal_.color(0x0F);
        terminal_.print("\nThank you for calling " + setup_.config.system_name + ". Goodbye!\n");
        session_.logoff();
        break;
    case MenuWalk::Step::Moved:
        // Must come before enter(): fresh menus may lack the target, which puts the walk in their
        // first menu, so the name is read from the walk afterwards.
        take_fresh_menus();
        enter(walk_->current().name);
        show(walk_->current().name, events_.size().columns);
        break;
    case MenuWalk::Step::Nothing: break;
    }
}

// Whatever post_area() finds no area in goes to the reader, where "mail-list" lists everything and
// any other text reads new mail.
bool CallDriver::run_action(const std::string &action) {
    if (const std::optional<int> area = post_area(action))
        return post_in(*area);
    return read_mail(action);
}

bool CallDriver::read_mail(const std::string &action) {
    const TerminalSize size = events_.size();
    // A negative size is raised to 0 before the cast, since -1 would become the largest
    // std::size_t. The callbacks capture this, which is sound as the reader ends with this method.
    MessageReader reader(
        terminal_, [this] { return events_.host_key(); }, keeper_,
        ReaderSetup{mail_user_, static_cast<std::size_t>(std::max(0, size.columns)),
                    static_cast<std::size_t>(std::max(0, size.rows))});
    reader.set_reply([this](const MailItem &original) { return reply(original); });
    const MailScan scan = find_mail();
    return action == "mail-list" ? reader.list_all(scan) : reader.read_new(scan);
}

// Problems are logged, not returned as a failure: the caller still gets whatever the scan holds.
// The scan uses mail_user_, so the level last set by level_may_stay() applies.
MailScan CallDriver::find_mail(MailScope scope) {
    MailScan scan = scan_mail(setup_.system_directory, setup_.config, mail_user_, scope);
    for (const std::string &problem : scan.problems)
        session_.log("mail of " + mail_user_.name + ": " + problem);
    return scan;
}

} // namespace pexhost
