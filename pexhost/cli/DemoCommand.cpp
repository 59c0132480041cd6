// `pexhost demo`: lays out a fresh demo system directory, runs a session in which a caller
// drops carrier in FILES and one in which the sysop presses Alt-H, and shows every effect
// from the files themselves: the log, TRASHCAN.CTL, the user base, the message base, and
// the refusal of the next call; then the sysop lists the refusals, lifts John's keeping his
// lowered level, and John is let in to a main menu without FILES; he writes an appeal to the
// sysop, the sysop replies from the shell, and John reads the reply in its thread. Each
// session and command is this program run as a sysop would run it.
#include "pexhost/cli/Arguments.h"
#include "pexhost/cli/Commands.h"
#include "pexhost/common/WholeNumber.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/refusals/RefusedNames.h"
#include "pexhost/screen/Screen.h"
#include "pexhost/users/UserStore.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#ifndef QUENLOW_SOURCE_DIR
#define QUENLOW_SOURCE_DIR ""
#endif

namespace pexhost {

namespace fs = std::filesystem;

namespace {

constexpr const char *demo_description = R"(Lays out a fresh demo system directory (in DIR, which must be new or empty; by default a
new directory under /tmp), checks its QUENLOW.INI with quenlow-check, then runs and
explains two sessions:
  1. John Caller moves to FILES and his line drops: he is logged, added to TRASHCAN.CTL,
     lowered to his expiry level and sent a message in English;
  2. the sysop presses Alt-H while Anna de Vries reads messages: logged, not punished.
Then John calls again and is refused. Then, with AddToTrashcan = No in QUENLOW.INI:
  3. Anna de Vries drops carrier in FILES: lowered and sent a message, not refused;
  4. she calls again, is told of her new message, and reads it in the message reader;
     her place is kept in the base's last-read file, and the message is marked read.
Last, the sysop lists the refusals (pexhost refusals), lifts John's and leaves him at level
5 (pexhost refusals lift "John Caller" --keep-level), and John is let in: his main menu has
no FILES, which needs level 10, and he reads the module's message. He writes an appeal to
the sysop from MESSAGES (W); the sysop answers it (pexhost msgs post --reply N), and John,
told of the reply at his next call, reads it: the two messages are one thread in the base.
)";

std::string demo_source() {
    // The first candidate that holds a sysdir directory wins, so files beside the program go
    // before the installed ones, and the source tree comes last. users.ini and the scripts are not
    // looked for here; an empty result means that no candidate fits.
    for (const fs::path &candidate :
         {fs::path(program_directory()) / "demo", fs::path(installed_data_directory()) / "demo",
          fs::path(QUENLOW_SOURCE_DIR) / "demo"}) {
        if (fs::is_directory(candidate / "sysdir"))
            return candidate.string();
    }
    return {};
}

// A file that cannot be opened reads as an empty string, without an error. Binary mode keeps each
// byte at its place, which the offsets into the message base files rely on.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void heading(const std::string &title) {
    // Decided once, at the first heading, and kept for the rest of the run.
    static const bool bold = want_color(STDOUT_FILENO, "auto");
    std::cout << "\n" << (bold ? "\x1b[1m" : "") << "== " << title << " ==" << (bold ? "\x1b[0m" : "") << "\n";
    std::cout.flush();
}

// Runs a program that stands beside this one, with the arguments; its output goes where
// ours goes.
int run_beside(const std::string &program, const std::vector<std::string> &args) {
    // The child writes to the same output by itself; text still in our buffer would appear after
    // the child's.
    std::cout.flush();
    const std::string self = program_directory() + "/" + program;
    // texts owns the strings and argv only points into them, so argv is filled after texts has its
    // last element: growing the vector later could move the strings. The null pointer at the end
    // is what execv needs to find the end of the list.
    std::vector<std::string> texts{self};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        execv(self.c_str(), argv.data());
        // Reached only when execv failed. _exit leaves the stream buffers copied from the parent
        // unwritten, and 127 is the shell's usual status for a command that could not be run.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended; only that case is tried again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::cout.flush();
    // A child killed by a signal gives -1, the same as a failed fork, so it can match neither 0
    // nor 3 in the checks of demo.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_self(const std::vector<std::string> &args) { return run_beside("pexhost", args); }

// Collects the whole seed file first and adds the users afterwards, so a bad level stops it before
// a single user is stored. Entries belong to one user when they share a section_line, and the map
// hands the users over in the order of those lines. A failing add ends the loop, with the users
// before it already stored.
Status add_demo_users(const std::string &seed, const std::string &database) {
    std::unique_ptr<UserStore> store;
    if (Status opened = UserStore::open(database, store); !opened)
        return opened;
    const IniFile file = IniFile::parse(read_file(seed));
    std::map<int, UserFields> users;
    for (const auto &entry : file.entries()) {
        UserFields &user = users[entry.section_line];
        if (entry.key == "Name")
            user.name = entry.value;
        else if (entry.key == "Alias")
            user.alias = entry.value;
        else if (entry.key == "City")
            user.city = entry.value;
        else if (entry.key == "Phone")
            user.phone = entry.value;
        else if (entry.key == "Language")
            user.language = entry.value;
        else if (entry.key == "Level" || entry.key == "ExpireLevel") {
            // A level such as "abc" or "70000" gives no value and ends the whole import with the
            // file, line and key in the message. Otherwise the conditional below picks the field
            // itself, not a copy, so the assignment lands in level or expiry_level.
            const std::optional<uint16_t> level = parse_whole_number<uint16_t>(entry.value);
            if (!level)
                return Status::failure(seed + ":" + std::to_string(entry.line) + ": " + entry.key +
                                       " must be a whole number from 0 to 65535, not \"" + entry.value + "\"");
            (entry.key == "Level" ? user.level : user.expiry_level) = *level;
        }
    }
    for (auto &[line, user] : users)
        if (Status added = store->add(user); !added)
            return added;
    return Status::success();
}

// Opens the user base anew at each call, so it sees what the sessions, which are other processes,
// have written by then. A failure shows as "?" and does not stop the demo.
std::string level_of(const std::string &database, const std::string &name) {
    std::unique_ptr<UserStore> store;
    std::optional<UserFields> user;
    if (!UserStore::open(database, store) || !store->find(name, user) || !user)
        return "?";
    return std::to_string(user->level);
}

// QUENLOW.INI with key set to value (the key's line must be there).
bool set_module_setting(const fs::path &ini, const std::string &key, const std::string &value) {
    std::string text = read_file(ini);
    // The line break in front ties the key to the start of a line, so a longer key that merely
    // ends in the same letters is not taken. The key must be followed by one space and "=", and
    // cannot stand on the very first line.
    const std::size_t at = text.find("\n" + key + " =");
    if (at == std::string::npos)
        return false;
    // at is the line break before the key, so the search for the end starts one further on. In
    // "A\nK = x\nB" at is 1 and end is 7, and the 5 characters from position 2 are replaced,
    // leaving both line breaks. A last line without a break runs to the end of the text.
    const std::size_t end = text.find('\n', at + 1);
    text.replace(at + 1, (end == std::string::npos ? text.size() : end) - at - 1, key + " = " + value);
    std::ofstream(ini, std::ios::binary | std::ios::trunc) << text;
    return true;
}

// The caller's record in the base's .jlr and the read mark of each message to them, read
// from the files as any JAM tool would.
void show_reading(const fs::path &base, const UserFields &user) {
    const std::string records = read_file(base.string() + ".jlr");
    // A record is looked up by the checksum of the name together with the user number, so both
    // have to be those of the user base.
    const std::optional<jam::LastReadRecord> found = jam::find_last_read(records, jam_crc(user.name), user.number);
    std::cout << base.filename().string() << ".jlr: " << records.size() / jam::last_read_record_size << " record(s); "
              << cp437_to_utf8(user.name) << "'s: ";
    // std::hex stays in force on the stream until std::dec, without which the numbers after the
    // checksum would come out in hexadecimal too.
    if (found)
        std::cout << "UserCRC " << std::hex << std::uppercase << found->user_crc << std::dec << ", UserID "
                  << found->user_id << ", LastReadMsg " << found->last_read << ", HighReadMsg " << found->high_read
                  << "\n";
    else
        std::cout << "none\n";
    std::vector<StoredMessage> messages;
    if (!BaseReader(base.string()).read_all(messages))
        return;
    // Names are compared as the bytes stored, and turned into UTF-8 only for display.
    for (const StoredMessage &message : messages)
        if (message.to == user.name)
            std::cout << "message " << message.number << " to " << cp437_to_utf8(user.name) << ": "
                      << ((message.attribute & jam::attribute_read) != 0 ? "marked read (MSG_READ)" : "not marked read")
                      << "\n";
}

// The newest message of the base from the writer, or nullopt.
std::optional<StoredMessage> last_from(const fs::path &base, const std::string &writer) {
    std::vector<StoredMessage> messages;
    if (!BaseReader(base.string()).read_all(messages))
        return std::nullopt;
    // Searches from the back, so the first match is the last one in the order read_all gave.
    // Deleted messages are passed over, and the writer's name must match exactly.
    const auto newest = std::find_if(messages.rbegin(), messages.rend(), [&](const StoredMessage &message) {
        return !message.deleted && message.from == writer;
    });
    if (newest == messages.rend())
        return std::nullopt;
    return *newest;
}

// Message number's thread fields as the format stores them, read from the index and the
// header file as any JAM tool reads them: ReplyTo, Reply1st, and the MSGID and REPLYID
// subfields.
void show_thread_fields(const fs::path &base, uint32_t number) {
    BaseHeader counters{};
    // A number below the base's first would wrap round in the unsigned subtraction for the slot,
    // so it ends here.
    if (!BaseReader(base.string()).read_header(counters) || number < counters.base_message_number)
        return;
    const std::string index = read_file(base.string() + ".jdx");
    const std::string headers = read_file(base.string() + ".jhr");
    // The index has one record of fixed size for each number, counted from the base's first: with
    // a first number of 1, message 3 starts 2 records in.
    const std::size_t slot = std::size_t{number - counters.base_message_number} * jam::index_record_size;
    // The whole record must lie inside the file before it is cut out and decoded.
    if (slot + jam::index_record_size > index.size())
        return;
    // Kept in 64 bits, so that adding the header sizes in the checks below does not wrap.
    const uint64_t offset = jam::decode_index_record(std::string_view(index).substr(slot)).header_offset;
    jam::MessageHeader header;
    std::vector<jam::Subfield> subfields;
    // Each test makes the next one possible: the fixed header must fit before it is decoded, its
    // subfield_length is known only then, and the subfields must fit before they are read.
    // Whatever fails, nothing is printed for the message.
    if (offset + jam::message_header_size > headers.size() ||
        !jam::decode_message_header(std::string_view(headers).substr(offset, jam::message_header_size), header) ||
        offset + jam::message_header_size + header.subfield_length > headers.size() ||
        !jam::decode_subfields(
            std::string_view(headers).substr(offset + jam::message_header_size, header.subfield_length), subfields))
        return;
    std::cout << "message " << number << ":";
    for (const jam::Subfield &field : subfields)
        if (field.id == jam::subfield_message_id || field.id == jam::subfield_reply_id)
            std::cout << (field.id == jam::subfield_message_id ? "  MSGID " : "  REPLYID ") << field.data;
    std::cout << "  ReplyTo " << header.reply_to << "  Reply1st " << header.reply_first << "\n";
}

// Runs the steps in one fixed order, each building on the files the earlier ones left: the refusal
// needs the first drop, the lift needs the refusal, the reply needs the appeal. Failures in laying
// out the directory, in switching the setting or in finding the appeal end it at once with 1; the
// statuses of chosen steps are gathered and judged at the end.
int demo(const ParsedCommand &parsed) {
    // The demo makes a system directory of its own; one given for it would be ignored.
    if (parsed.has("sysdir"))
        return parsed.usage_error("the demo lays out its own system directory: give --into DIR");
    const std::string source = demo_source();
    if (source.empty()) {
        std::cerr << "pexhost demo: the demo files are missing (looked for demo/sysdir beside " << program_directory()
                  << ", in " << installed_data_directory() << " and in the source tree)\n";
        return 1;
    }
    std::string into;
    if (auto given = parsed.value("into")) {
        std::error_code error;
        // A directory with something in it is refused before anything is written, so the demo's
        // files never mix with others.
        if (fs::exists(*given) && !fs::is_empty(*given, error)) {
            std::cerr << "pexhost demo: " << *given << " is not empty; give a new or empty directory\n";
            return 1;
        }
        // An existing directory is no error here. canonical needs the directory to exist, so it
        // comes second, and it fails as well when the directory could not be made: the one test
        // below covers both.
        fs::create_directories(*given, error);
        into = fs::canonical(*given, error).string();
        if (error) {
            std::cerr << "pexhost demo: cannot make " << *given << ": " << error.message() << "\n";
            return 1;
        }
    } else {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal. The directory is created by the same call.
        char pattern[] = "/tmp/pexhost-demo-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::cerr << "pexhost demo: cannot make a directory under /tmp: " << std::strerror(errno) << "\n";
            return 1;
        }
        into = pattern;
    }
    const fs::path sysdir(into);
    std::error_code error;
    fs::copy(fs::path(source) / "sysdir", sysdir, fs::copy_options::recursive, error);
    fs::create_directories(sysdir / "msgbase", error);
    if (error) {
        std::cerr << "pexhost demo: cannot lay out " << into << ": " << error.message() << "\n";
        return 1;
    }
    const std::string database = (sysdir / "users.db").string();
    if (Status added = add_demo_users((fs::path(source) / "users.ini").string(), database); !added) {
        std::cerr << "pexhost demo: " << added.message() << "\n";
        return 1;
    }
    const std::string scripts = (fs::path(source) / "scripts").string();

    std::cout << "A fresh demo system directory: " << into << "\n"
              << "(pexhost.ini, QUENLOW.INI, ENGLISH.MSG, DUTCH.MSG, users.db with three users)\n";

    heading("What quenlow-check makes of QUENLOW.INI");
    // Run before the first session, so it judges the settings as copied. Any status but 0 makes
    // the demo's own result 1, though the demo goes on.
    const int checked = run_beside("quenlow-check", {"--sysdir", into});
    std::cout << "(quenlow-check exited with status " << checked << (checked == 0 ? ": nothing to warn about" : "")
              << ")\n";

    heading("Session 1: John Caller moves to FILES and drops carrier");
    // Read before the session, since the session changes it; the old value is needed later for the
    // line that shows both.
    const std::string john_before = level_of(database, "John Caller");
    // The status is not kept: what this session did is shown from the files further down.
    run_self(
        {"session", "--sysdir", into, "--user", "John Caller", "--trace", "--script", scripts + "/drop-in-files.txt"});

    heading("Session 2: Anna de Vries reads messages; the sysop presses Alt-H");
    // Serves twice: as the old level for this session and again for session 3, where the same
    // caller drops carrier.
    const std::string anna_before = level_of(database, "Anna de Vries");
    run_self({"session", "--sysdir", into, "--user", "Anna de Vries", "--trace", "--script",
              scripts + "/sysop-hangs-up.txt"});

    heading("The log (" + into + "/PEXHOST.LOG)");
    std::cout << read_file(sysdir / "PEXHOST.LOG"); // written in UTF-8

    heading("TRASHCAN.CTL: the list of refused names");
    // The list is held in code page 437, unlike the log above, so it is converted for the
    // terminal.
    std::cout << cp437_to_utf8(read_file(sysdir / RefusedNames::file_name));

    heading("Access levels in the user base");
    std::cout << "John Caller:   " << john_before << " -> " << level_of(database, "John Caller")
              << "   (dropped carrier in FILES: lowered to his expiry level)\n"
              << "Anna de Vries: " << anna_before << " -> " << level_of(database, "Anna de Vries")
              << "   (hung up by the sysop: not punished)\n";

    heading("The message posted to John, read back from the JAM base");
    run_self({"msgs", "--sysdir", into, "1"});
    std::cout << "\n";
    run_self({"msgs", "--sysdir", into, "1", "1"});

    heading("John Caller calls again");
    // Status 3 is how the session command reports a refused caller, and here it is the wanted
    // outcome: the final result asks for 3, so a caller let in at this point makes the demo fail.
    const int refused = run_self(
        {"session", "--sysdir", into, "--user", "John Caller", "--script", scripts + "/call-again.txt"});
    std::cout << "(pexhost session exited with status " << refused << (refused == 3 ? ": refused" : "") << ")\n";

    heading("With AddToTrashcan = No, session 3: Anna de Vries drops carrier in FILES");
    // Put back once the session has shown it: a copy of the demo served to callers would
    // otherwise refuse no one who drops.
    const std::string shipped_settings = read_file(sysdir / "QUENLOW.INI");
    // The file has to change before the next session starts, since that process reads the setting
    // from it. A missing key ends the demo, as session 3 would show nothing of the changed
    // setting.
    if (!set_module_setting(sysdir / "QUENLOW.INI", "AddToTrashcan", "No")) {
        std::cerr << "pexhost demo: QUENLOW.INI has no AddToTrashcan line\n";
        return 1;
    }
    run_self({"session", "--sysdir", into, "--user", "Anna de Vries", "--script", scripts + "/drop-in-files-again.txt"});
    std::cout << "\nAnna de Vries: " << anna_before << " -> " << level_of(database, "Anna de Vries")
              << "; TRASHCAN.CTL still holds only: " << cp437_to_utf8(read_file(sysdir / RefusedNames::file_name));
    // Stands after session 3 for the same reason. The whole former text is written back, not just
    // the old value, and the stream is tested in the condition, so a failed open or write is
    // noticed.
    if (!(std::ofstream(sysdir / "QUENLOW.INI", std::ios::binary | std::ios::trunc) << shipped_settings)) {
        std::cerr << "pexhost demo: QUENLOW.INI could not be put back as shipped\n";
        return 1;
    }

    heading("Session 4: Anna de Vries calls again and reads her mail from MESSAGES");
    run_self({"session", "--sysdir", into, "--user", "Anna de Vries", "--script", scripts + "/read-mail.txt"});

    heading("What her reading left in the JAM base");
    {
        // The inner block closes the user base again before the next command opens it in a process
        // of its own.
        std::unique_ptr<UserStore> store;
        std::optional<UserFields> anna;
        if (UserStore::open(database, store) && store->find("Anna de Vries", anna) && anna)
            show_reading(sysdir / "msgbase/sysop", *anna);
    }

    heading("The sysop looks at the refusals: pexhost refusals");
    // Listed before the lift, while the refused name is still on the list.
    const int listed = run_self({"refusals", "--sysdir", into});

    heading("The sysop lifts John's refusal and keeps his level: pexhost refusals lift \"John Caller\" --keep-level");
    // The caller's name is one element of the list although it holds a space: the arguments go to
    // execv as they are, with no shell to split them.
    const int lifted = run_self({"refusals", "lift", "John Caller", "--keep-level", "--sysdir", into});
    std::cout << "John Caller's level stays " << level_of(database, "John Caller")
              << ": FILES needs level 10 (Level = 10 in MENUS.INI)\n";

    heading("John Caller calls once more: a main menu without FILES; he reads his mail from MESSAGES");
    // This time the wanted status is 0, the opposite of the earlier call by the same caller;
    // between the two only the refusal was lifted, and the level stayed low.
    const int let_in = run_self(
        {"session", "--sysdir", into, "--user", "John Caller", "--script", scripts + "/read-mail.txt"});
    std::cout << "(pexhost session exited with status " << let_in
              << (let_in == 0 ? ": let in, at level " + level_of(database, "John Caller") : std::string()) << ")\n";

    heading("John Caller's record: pexhost user show \"John Caller\"");
    run_self({"user", "show", "John Caller", "--sysdir", into});

    heading("Session 5: John Caller writes an appeal to the sysop from MESSAGES");
    const int wrote = run_self(
        {"session", "--sysdir", into, "--user", "John Caller", "--script", scripts + "/write-appeal.txt"});
    // A path without an extension: show_thread_fields and show_reading put .jdx, .jhr or .jlr
    // behind it.
    const fs::path base = sysdir / "msgbase/sysop";
    const std::optional<StoredMessage> appeal = last_from(base, "John Caller");
    // Both are needed: the code below uses appeal without another test, for its subject and for
    // the number the reply is tied to.
    if (wrote != 0 || !appeal) {
        std::cerr << "pexhost demo: John Caller's appeal is not in " << base.string() << "\n";
        return 1;
    }

    // The sysop's own words, as the demo's files hold them; the command is shown as typed.
    const std::string reply_file = scripts + "/sysop-reply.txt";
    // The stored subject is in code page 437, while the command line and the printed text use
    // UTF-8.
    const std::string reply_subject = "Re: " + cp437_to_utf8(appeal->subject);
    const std::string appeal_number = std::to_string(appeal->number);
    heading("The sysop replies from the shell");
    // The printed line needs quotes for a shell and leaves out --sysdir and the directory of the
    // file; the call below passes both in full.
    std::cout << "$ pexhost msgs post 1 --to \"John Caller\" --subject \"" << reply_subject << "\" --reply "
              << appeal_number << " --private --file " << fs::path(reply_file).filename().string() << "\n"
              << read_file(reply_file);
    const int replied = run_self({"msgs", "post", "1", "--sysdir", into, "--to", "John Caller", "--subject",
                                  reply_subject, "--reply", appeal_number, "--private", "--file", reply_file});

    heading("Session 6: John Caller calls again, is told of the reply and reads it");
    // The same script as for the earlier reading, run only now that the reply has been posted.
    const int read_reply = run_self(
        {"session", "--sysdir", into, "--user", "John Caller", "--script", scripts + "/read-mail.txt"});

    heading("The appeal and the reply in the JAM base: one thread");
    run_self({"msgs", "--sysdir", into, "1"});
    // Looked up by the sender's name, as no number comes back from the posting command. When none
    // is found only its line is left out; a failed posting shows in replied.
    const std::optional<StoredMessage> reply = last_from(base, "Sam Sysop");
    show_thread_fields(base, appeal->number);
    if (reply)
        show_thread_fields(base, reply->number);

    std::cout << "\nThe demo system directory stays in " << into << "; try:\n  " << program_directory()
              << "/pexhost session --sysdir " << into << " --user \"Sam Sysop\"\n";
    // Success needs the refusal to have happened (3) and the other kept statuses to be 0. If
    // quenlow-check gave 1, say, every step would still have been shown, and the demo would end
    // with 1.
    return refused == 3 && checked == 0 && listed == 0 && lifted == 0 && let_in == 0 && replied == 0 && read_reply == 0
               ? 0
               : 1;
}

} // namespace

// Ties the name, help text and --into option to demo, which runs when the command is chosen.
// Without --into, demo makes a directory of its own under /tmp.
CommandSpec demo_command() {
    return {"demo",
            "",
            "a demo system and two sessions, explained",
            demo_description,
            {{"into", 0, "DIR", "lay the demo out in DIR (new or empty) instead of under /tmp"}},
            demo};
}

} // namespace pexhost
