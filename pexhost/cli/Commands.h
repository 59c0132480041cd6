// pexhost's commands, each as its entry of the command-line table: its name, options, help
// and the function that runs it. A new command is one more function here, returning its
// CommandSpec, and its line in main.cpp's table; a new subcommand is one more entry in its
// group's `subcommands`.
#pragma once

#include "pexhost/commandline/CommandLine.h"

namespace pexhost {

CommandSpec session_command();
CommandSpec messages_command();
CommandSpec message_post_command(); // `msgs post`, a command of messages_command
CommandSpec user_command();
CommandSpec demo_command();
CommandSpec serve_command();
CommandSpec console_command();
CommandSpec nodes_command();
CommandSpec refusals_command();
CommandSpec ssh_command();
CommandSpec levels_command();

} // namespace pexhost
