// The two ways a session's effects reach the world: written into the system directory
// (the log, the message bases, the user base), or, for a dry run, printed and nothing
// written.
#pragma once

#include "pexhost/config/HostConfig.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/session/Session.h"
#include "pexhost/users/UserStore.h"

#include <ostream>
#include <string>

namespace pexhost {

class SystemEffects : public SessionEffects {
public:
    // system_directory ends in '/'; problems that cannot go to the log go to errors.
    SystemEffects(std::string system_directory, const HostConfig &config, UserStore &users,
                  int node, std::ostream &errors);
    void log(std::string_view text) override;
    void post(int16_t area, const NewMessage &message) override;
    bool reload_user(UserFields &user) override;
    void store_user(const UserFields &before, const UserFields &after) override;

private:
    std::string system_directory_;
    const HostConfig &config_;
    UserStore &users_;
    int node_;
    std::ostream &errors_;
    LogFile log_file_; // open from the first line to the end of the session
};

class DryRunEffects : public SessionEffects {
public:
    DryRunEffects(const HostConfig &config, int node, std::ostream &out);
    void log(std::string_view text) override;
    void post(int16_t area, const NewMessage &message) override;
    void store_user(const UserFields &before, const UserFields &after) override;

private:
    const HostConfig &config_;
    int node_;
    std::ostream &out_;
};

// A path in the system directory: absolute paths stay, relative ones are put under it.
std::string system_file(const std::string &system_directory, const std::string &path);

} // namespace pexhost
