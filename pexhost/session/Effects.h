// The two ways a session's effects reach the world: written into the system directory
// (the log, the message bases, the user base), or, for a dry run, printed and nothing
// written.
#pragma once

#include "pexhost/config/HostConfig.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/jam/Outbox.h"
#include "pexhost/posting/Posting.h"
#include "pexhost/refusals/RefusalHistory.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/session/Session.h"
#include "pexhost/users/UserStore.h"

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace pexhost {

class SystemEffects : public SessionEffects {
public:
    // system_directory ends in '/'; problems that cannot go to the log go to errors.
    SystemEffects(std::string system_directory, const HostConfig &config, UserStore &users, int node,
                  std::ostream &errors);
    // Writes the log lines still held.
    ~SystemEffects() override;
    SystemEffects(const SystemEffects &) = delete;
    SystemEffects &operator=(const SystemEffects &) = delete;
    // The node the log lines and records name from now on (a call takes its node after the login).
    void set_node(int node) { node_ = node; }
    // The line goes out at once, after the lines held, in the same write.
    void log(std::string_view text) override;
    void release_held_lines() override;
    void post(int16_t area, const NewMessage &message) override;
    // The log lines of a post the carrier handlers make are held, to go out with the drop's
    // last line (or sooner, see release_held_lines); the user base's busy wait writes them
    // before it waits. Every other post's lines are written at once.
    PostOutcome post_written(int16_t area, const NewMessage &message) override;
    bool reload_user(UserFields &user) override;
    bool store_user(const UserFields &before, const UserFields &after) override;
    // The list's lock is held from begin to end (a lock not given within its wait is logged
    // and the handlers run without it); end records a punishment in the user base when the
    // handlers added the caller's name to the list, changed the level or posted a message.
    void carrier_handlers_begin(const UserFields &user, std::string_view menu) override;
    void carrier_handlers_end(const UserFields &user) override;
    // The write-back of the handlers' changes, the record of the punishment and the call's
    // last write in one transaction of the user base (each alone when the transaction cannot
    // be begun).
    bool finish_carrier_handlers(const UserFields &before, const UserFields *after,
                                 const std::function<void()> &end_of_call) override;

    // Delivers what waits in the outbox (at a start of pexhost), as deliver_outbox does.
    void deliver_waiting_messages();

private:
    std::string system_directory_;
    const HostConfig &config_;
    UserStore &users_;
    int node_;
    std::ostream &errors_;
    LogFile log_file_; // open from the first line to the end of the session
    Outbox outbox_;    // one for the session: it remembers when it last found the folder empty
    // While the carrier handlers run: the list's lock, its length before them, and what they did.
    struct Punishment {
        ListLock lock;
        RefusalEvent event;
        long long list_size = 0;
    };
    std::unique_ptr<Punishment> punishment_;
};

class DryRunEffects : public SessionEffects {
public:
    DryRunEffects(const HostConfig &config, int node, std::ostream &out);
    void log(std::string_view text) override;
    void post(int16_t area, const NewMessage &message) override;
    // Prints the message as post does; it counts as posted, under no number.
    PostOutcome post_written(int16_t area, const NewMessage &message) override;
    bool store_user(const UserFields &before, const UserFields &after) override;

private:
    const HostConfig &config_;
    int node_;
    std::ostream &out_;
};

} // namespace pexhost
