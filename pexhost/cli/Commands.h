// pexhost's commands. Each takes the words after its own name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace pexhost {

int session_command(const std::vector<std::string> &args);
int messages_command(const std::vector<std::string> &args);
int users_command(const std::vector<std::string> &args);
int demo_command(const std::vector<std::string> &args);
int serve_command(const std::vector<std::string> &args);
int console_command(const std::vector<std::string> &args);
int nodes_command(const std::vector<std::string> &args);
int ssh_command(const std::vector<std::string> &args);

} // namespace pexhost
