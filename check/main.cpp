// quenlow-check: tells the sysop what the module will make of QUENLOW.INI and its message
// files before a caller finds out. Exit status 0 clean, 1 warnings, 2 QUENLOW.INI missing
// or unreadable, 3 wrong command line.
#include <cstring>
#include <iostream>
#include <string>

#include "check/ReportOutput.h"
#include "check/SettingsCheck.h"

namespace {

constexpr const char *usage = R"(Usage: quenlow-check [--sysdir DIR] [--json]

Reads QUENLOW.INI in the system directory DIR (by default the current directory) with the
module's own settings loader, and shows each key: the value in the file, the value the
module gets and what that means. Then it warns of every value the module will take
otherwise than a person would: flags not written exactly "Yes", values cut at their
capacity, message areas the host does not have, message files that are missing, too long
or hold a '~' that is no macro, languages and menus that match nothing, keys the module
never reads.

  --sysdir DIR  the system directory (where pexhost.ini and QUENLOW.INI are)
  --json        the same report as one JSON document
  --help        this text

Exit status: 0 nothing to warn about, 1 warnings, 2 QUENLOW.INI is missing or cannot be
read, 3 the command line is wrong.
)";

} // namespace

int main(int argc, char **argv) {
    std::string directory = ".";
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::cout << usage;
            return 0;
        }
        if (argument == "--json") {
            json = true;
        } else if (argument == "--sysdir" && i + 1 < argc) {
            directory = argv[++i];
        } else if (argument.rfind("--sysdir=", 0) == 0) {
            directory = argument.substr(std::strlen("--sysdir="));
        } else {
            std::cerr << "quenlow-check: " << (argument == "--sysdir" ? "--sysdir needs a directory" : "unknown argument " + argument)
                      << "\n\n" << usage;
            return 3;
        }
    }
    const quenlow_check::CheckReport report = quenlow_check::check_system_directory(directory);
    std::cout << (json ? quenlow_check::report_json(report) : quenlow_check::report_text(report));
    return report.exit_status();
}
