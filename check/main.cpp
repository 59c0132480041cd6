// quenlow-check: tells the sysop what the module will make of QUENLOW.INI and its message
// files before a caller finds out. Exit status 0 clean, 1 warnings, 2 QUENLOW.INI missing
// or unreadable, 3 wrong command line (2 being taken by the missing file).
#include <cstdlib>
#include <iostream>
#include <string>

#include "check/ReportOutput.h"
#include "check/SettingsCheck.h"
#include "pexhost/commandline/CommandLine.h"

namespace {

constexpr const char *description = R"(Reads QUENLOW.INI in the system directory (--sysdir, else $PEXHOST_SYSDIR, else the current
directory) with the module's own settings loader, and shows each key: the value in the
file, the value the module gets and what that means. Then it warns of every value the module will take
otherwise than a person would: flags not written exactly "Yes", values cut at their
capacity, message areas the host does not have, message files that are missing, too long
or hold a '~' that is no macro, languages and menus that match nothing, keys the module
never reads.

Exit status: 0 nothing to warn about, 1 warnings, 2 QUENLOW.INI is missing or cannot be
read, 3 the command line is wrong.
)";

int check(const pexhost::ParsedCommand &parsed) {
    // The system directory as pexhost finds it: --sysdir, else $PEXHOST_SYSDIR, else here.
    const char *from_environment = std::getenv("PEXHOST_SYSDIR");
    const std::string directory = parsed.value("sysdir").value_or(from_environment ? from_environment : ".");
    const quenlow_check::CheckReport report = quenlow_check::check_system_directory(directory);
    *parsed.out << (parsed.has("json") ? quenlow_check::report_json(report) : quenlow_check::report_text(report));
    return report.exit_status();
}

} // namespace

int main(int argc, char **argv) {
    pexhost::CommandSpec program{
        "quenlow-check", "", "", description, {{"json", 0, nullptr, "the same report as one JSON document"}}, check};
    program.usage_status = 3;
    return pexhost::run_command_line(program, argc, argv);
}
