// `pexhost refusals`: the list of refused names with their history (as text or JSON), and
// the sysop's lift, add and prune. Each subcommand reads its own arguments in one small
// function; the work is the refusals room's, and this file only prints and logs.
#include "pexhost/commandline/CommandLine.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/cli/SystemSetup.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/log/LogFile.h"
#include "pexhost/refusals/Refusals.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/text/CodePage437.h"
#include "pexhost/users/UserName.h"
#include "pexhost/users/UserStore.h"

#include <ctime>
#include <iostream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

namespace pexhost {

namespace {
// What every subcommand opens: the system directory, its configuration and user base, with
// lifts a kill stopped completed first (each repair logged).
struct Refusals {
    std::string system_directory;
    HostConfig config;
    std::unique_ptr<UserStore> users;
    // open() puts the list of the system directory here, so nothing may use the field before
    // open() has succeeded.
    RefusedNames list{""};

    // The steps build on one another: the configuration names the user base, and completing
    // stopped lifts needs both the list and the users. On failure, printed tells the caller
    // whether the reason has been said already; if so it returns 1 without calling fail(). After a
    // failure users may still be null, so the commands stop there.
    Status open(const std::optional<std::string> &sysdir, bool &printed) {
        printed = false;
        if (!load_config(sysdir, "refusals", system_directory, config)) {
            printed = true;
            return Status::failure("");
        }
        // The list is found from the system directory alone, while the user base's path is taken
        // from the configuration.
        list = RefusedNames::of_system(system_directory);
        if (Status opened = UserStore::open(system_file(system_directory, config.user_base), users); !opened)
            return opened;
        // The sysop's lift must survive a power cut, not only a crash.
        if (Status durable = users->make_commits_durable(); !durable)
            return durable;
        // A repair that cannot be made now (the list's lock held too long) is said, and
        // the command goes on: the list is still worth seeing, and a lift takes the lock
        // again.
        std::vector<std::string> repairs;
        // The status is looked at only after the repairs are logged: some may have been made
        // before the step that failed, and those belong in the log too.
        const Status repaired = complete_stopped_lifts(list, *users, repairs);
        for (const std::string &repair : repairs)
            log(repair);
        if (!repaired)
            std::cerr << "pexhost refusals: stopped lifts not completed: "
                      << harmless_text(repaired.message(), Encoding::Utf8) << "\n";
        return Status::success();
    }

    // Needs system_directory and config, so it works only once open() has loaded them. A line that
    // cannot be written is reported on standard error but does not change the command's exit
    // status, because the change it tells of has been made by then.
    void log(const std::string &text) const {
        const LogFile file(system_file(system_directory, config.log_file));
        if (Status written = file.append(0, text); !written)
            std::cerr << "pexhost refusals: " << harmless_text(written.message(), Encoding::Utf8) << "\n";
    }
};

// Names, reasons and log lines stay in code page 437 inside the program and are turned into UTF-8
// here, at the moment they are printed.
std::string shown(std::string_view cp437) { return harmless_text(cp437, Encoding::Utf8); }

// Gives the exit status as well, so that a command can end with "return fail(status)". A status
// without a message prints nothing but still counts as a failure.
int fail(const Status &status) {
    if (!status.message().empty())
        std::cerr << "pexhost refusals: " << shown(status.message()) << "\n";
    return 1;
}

// What the sysop typed (UTF-8) as the CP437 of the list and the user base; false, with the
// reason said, for a character no caller's terminal has.
bool typed_cp437(const ParsedCommand &parsed, const std::string &utf8, std::string &cp437) {
    if (Status converted = cp437_from_utf8(utf8, cp437); !converted) {
        std::cerr << parsed.path << ": " << converted.message()
                  << "; a name on the list holds only what a caller's terminal can show\n";
        return false;
    }
    return true;
}

// Shows the sysop's own time zone, to the minute. The JSON gives the plain seconds instead, which
// do not depend on the zone of the machine.
std::string local_time(int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&time, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// An optional number as JSON: null when there is none.
template <typename Number> nlohmann::ordered_json json_number(const std::optional<Number> &value) {
    // Both arms are made JSON values because the two sides of ?: need a common type. A 0 that is
    // present stays 0, so a program can tell level 0 from no level recorded.
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The list as one JSON array, texts in UTF-8 (a control byte escaped by the JSON writer).
std::string list_json(const std::vector<ListedLine> &lines) {
    // Made an array from the start, so that a list without lines prints as [] and not as null.
    nlohmann::ordered_json document = nlohmann::ordered_json::array();
    for (const ListedLine &line : lines) {
        nlohmann::ordered_json entry;
        entry["line"] = line.number;
        entry["text"] = cp437_to_utf8(line.text);
        entry["refuses"] = line.refuses;
        // Set to null first, so that the key is there, and in the same place, for a line without a
        // recorded event. The object below replaces the null when there is one.
        entry["recorded"] = nullptr;
        if (const auto &event = line.recorded)
            entry["recorded"] = {{"kind", refusal_kind_name(event->kind)},
                                 {"time", event->time},
                                 {"name", cp437_to_utf8(event->name)},
                                 {"user", event->user_number},
                                 {"node", json_number(event->node)},
                                 {"menu", cp437_to_utf8(event->menu)},
                                 {"level_before", json_number(event->level_before)},
                                 {"level_after", json_number(event->level_after)},
                                 {"expiry_level", json_number(event->expiry_level)},
                                 {"message_area", json_number(event->message_area)},
                                 {"message_number", json_number(event->message_number)},
                                 {"reason", cp437_to_utf8(event->reason)}};
        entry["lapses"] = json_number(line.lapses);
        document.push_back(std::move(entry));
    }
    return document.dump(2) + "\n";
}

// Prints the list in one of three forms and changes nothing in it itself, though open() may
// complete lifts that were stopped. With --json and --names both given, the JSON is printed, as it
// is tested first.
int list(const ParsedCommand &parsed) {
    Refusals refusals;
    bool printed = false;
    if (Status opened = refusals.open(parsed.value("sysdir"), printed); !opened)
        return printed ? 1 : fail(opened);
    std::vector<ListedLine> lines;
    if (Status listed = list_refusals(refusals.list, *refusals.users, refusals.config.refusals, lines); !listed)
        return fail(listed);
    if (parsed.has("json")) {
        std::cout << list_json(lines);
        return 0;
    }
    if (parsed.has("names")) {
        // Each name the list refuses once, as its first line spells it: what lift takes.
        std::set<std::string> keys;
        // insert() reports true only for a key not seen before, so spellings that share a key,
        // such as two that differ in case, print once. Blank lines fail the first test and never
        // reach the set.
        for (const ListedLine &line : lines)
            if (line.refuses && keys.insert(refused_key(line.text)).second)
                std::cout << shown(tidy_name(line.text)) << "\n";
        return 0;
    }
    // Only for a list without any lines. One of blank lines alone goes on to the loop, which shows
    // each of them.
    if (lines.empty()) {
        std::cout << refusals.list.name() << " refuses nobody\n";
        return 0;
    }
    for (const ListedLine &line : lines) {
        std::cout << line.number << ": ";
        // Blank lines are shown rather than dropped, so that the reader sees why the numbers of
        // the names skip.
        if (!line.refuses) {
            std::cout << "(a blank line: refuses nobody)\n";
            continue;
        }
        std::cout << shown(line.text);
        // Without a recorded event there is no time or reason to show, and the line says that
        // pexhost did not write it.
        if (line.recorded)
            std::cout << " - " << shown(describe_event(*line.recorded));
        else
            std::cout << " - not written by pexhost (by hand, or by another program)";
        if (line.lapses)
            std::cout << ", lapses " << local_time(*line.lapses);
        // Only the last line of a file can lack its end. It is pointed out because a name appended
        // by hand right after it would run into this one.
        if (!line.ends_line)
            std::cout << " (no line end)";
        std::cout << "\n";
    }
    return 0;
}

// The arguments are checked before open(), which may already write to the list, the users and the
// log when it completes stopped lifts. A mistyped level therefore ends the command with nothing
// touched.
int lift(const ParsedCommand &parsed) {
    LiftRequest request;
    if (!typed_cp437(parsed, parsed.words[0], request.name))
        return 1;
    request.keep_level = parsed.has("keep-level");
    request.dry_run = parsed.has("dry-run");
    request.now = std::time(nullptr);
    if (const auto level = parsed.value("level")) {
        // The type sets the range: 65535 is taken, while 70000 or a word leaves the level empty
        // and ends in the usage error. Without --level the field also stays empty, so no level is
        // asked for.
        request.level = parse_whole_number<uint16_t>(*level);
        if (!request.level)
            return parsed.usage_error("--level takes a whole number from 0 to 65535");
        // Tested inside the --level branch, since the two can clash only when a level was given.
        if (request.keep_level)
            return parsed.usage_error("--level and --keep-level cannot go together");
    }
    Refusals refusals;
    bool printed = false;
    if (Status opened = refusals.open(parsed.value("sysdir"), printed); !opened)
        return printed ? 1 : fail(opened);
    LiftOutcome outcome;
    if (Status lifted = lift_refusal(refusals.list, *refusals.users, request, outcome); !lifted)
        return fail(lifted);
    // One sentence serves the log and the screen. The hint is kept apart and goes to the screen
    // only, as it is advice on the command line and not part of what happened.
    const std::string line = describe_lift(outcome, request.reason);
    const std::string hint = outcome.level_changed_since ? " (--level N sets one)" : "";
    // A dry run returns before the log is written, so the log tells only of lifts that were made.
    if (request.dry_run) {
        std::cout << "would be done (nothing changed): " << shown(line) << hint << "\n";
        return 0;
    }
    refusals.log(line);
    std::cout << shown(line) << hint << "\n";
    return 0;
}

// Adding a name that is refused already is a success that changes nothing: it returns 0 and logs
// nothing. A name or reason that cannot be converted returns 1 before add_refusal is called.
int add(const ParsedCommand &parsed) {
    Refusals refusals;
    bool printed = false;
    if (Status opened = refusals.open(parsed.value("sysdir"), printed); !opened)
        return printed ? 1 : fail(opened);
    RefusalEvent recorded;
    std::string name, reason;
    // A missing --reason becomes an empty text, which the sentence below then leaves out together
    // with its colon. The name is converted first, so if both are bad only the name is reported.
    if (!typed_cp437(parsed, parsed.words[0], name) || !typed_cp437(parsed, parsed.value("reason").value_or(""), reason))
        return 1;
    if (Status added = add_refusal(refusals.list, *refusals.users, name, reason, std::time(nullptr), recorded); !added)
        return fail(added);
    // No lines written to the list means that it held the name already.
    if (recorded.list_lines == 0) {
        std::cout << shown(recorded.name) << " is refused already by " << refusals.list.name() << "; nothing added\n";
        return 0;
    }
    // Put together from the converted texts, as the log gets it before shown() turns it into
    // UTF-8. A user number of 0 marks a name outside the user base: "John refused by the sysop:
    // spam (not a user)".
    const std::string line = recorded.name + " refused by the sysop" + (reason.empty() ? "" : ": " + reason) +
                             (recorded.user_number != 0 ? "" : " (not a user)");
    refusals.log(line);
    std::cout << shown(line) << "\n";
    return 0;
}

int prune(const ParsedCommand &parsed) {
    Refusals refusals;
    bool printed = false;
    if (Status opened = refusals.open(parsed.value("sysdir"), printed); !opened)
        return printed ? 1 : fail(opened);
    // Without a lapse time no refusal can run out, so the list is not gone through at all. This is
    // a normal answer and returns 0.
    if (!refusals.config.refusals.lift_after) {
        std::cout << "refusals do not lapse (pexhost.ini has no [Refusals] Lift =): nothing to prune\n";
        return 0;
    }
    std::vector<std::string> lifted;
    const bool dry_run = parsed.has("dry-run");
    // The dry run takes the same call as the real one, so both pick their refusals by the same
    // rule; the flag decides whether anything is changed.
    const Status pruned = lift_lapsed_refusals(refusals.list, *refusals.users, refusals.config.refusals,
                                               std::time(nullptr), dry_run, lifted);
    // Goes through the lines before pruned is looked at. When the work fails part of the way, what
    // is in lifted by then is still logged and printed, and only after that does the command
    // return 1.
    for (const std::string &line : lifted) {
        if (!dry_run)
            refusals.log(line);
        std::cout << shown(line) << "\n";
    }
    if (!pruned)
        return fail(pruned);
    // Reached only after success, so a failure is never reported as a list on which nothing has
    // lapsed.
    if (lifted.empty())
        std::cout << "no refusal has lapsed\n";
    return 0;
}
} // namespace

CommandSpec refusals_command() {
    // Shared by lift and prune, so that the option reads the same in both.
    const OptionSpec dry_run{"dry-run", 0, nullptr, "print what would change and change nothing"};
    CommandSpec group{"refusals", "", "the refused names: who, since when, why; lift, add, prune",
                      "The refused names of TRASHCAN.CTL with pexhost's history of them, and the\n"
                      "sysop's lift, add and prune. Without a COMMAND, lists them.\n"};
    // Makes a plain "pexhost refusals" run list.
    group.default_subcommand = "list";
    // The closing 1, 1 of lift and add asks for exactly one word. Both functions read words[0]
    // without looking at the size, so these counts must stay at least 1. The empty braces before
    // them stand where further subcommands would go.
    group.subcommands = {
        {"list",
         "",
         "every line of TRASHCAN.CTL, with when, where and how pexhost refused it",
         "Every line of TRASHCAN.CTL in order, with when, where and how pexhost refused the name;\n"
         "lines pexhost did not write are shown as such, blank lines as refusing nobody.\n",
         {{"json", 0, nullptr, "print the lines as JSON, for a program to read"},
          {"names", 0, nullptr, "print only the names refused, one a line, each once"}},
         list},
        {"lift",
         "NAME",
         "take NAME off the list and give back the level the punishment took",
         "Takes every line that refuses NAME out of TRASHCAN.CTL (case and blanks do not count,\n"
         "as at login) and gives back the level the last punishment took. A level changed since\n"
         "is left alone: --level N sets one, --keep-level keeps the level as it is.\n",
         {{"keep-level", 0, nullptr, "leave the level as it is"},
          {"level", 0, "N", "set the level to N (0 to 65535)"},
          dry_run},
         lift,
         {},
         1,
         1},
        {"add",
         "NAME",
         "refuse NAME by hand, a user or not",
         "Refuses NAME by hand, a user or not, with a reason kept in the history. A name the\n"
         "list refuses already (case and blanks do not count) is said to be, and nothing is added.\n",
         {{"reason", 0, "TEXT", "why, for the history"}},
         add,
         {},
         1,
         1},
        {"prune",
         "",
         "lift the refusals whose time is up",
         "Lifts the refusals whose time is up ([Refusals] Lift = in pexhost.ini), each lift logged.\n",
         {dry_run},
         prune},
    };
    return group;
}

} // namespace pexhost
