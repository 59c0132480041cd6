// pexhost as a sysop runs it: `pexhost session` with the real QUENLOW.PEX on a temporary
// copy of the demo system directory, and the effects read back from the files themselves:
// the log, TRASHCAN.CTL, the user base (SQLite) and the JAM base, also through jamnntpd.
#include "tests/support/JamPeer.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ModuleVersion.h"

#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace pexhost;
using test_support::run_program;
using ProgramResult = test_support::ProgramRun;

namespace {

const std::string pexhost_program = std::string(QUENLOW_BINARY_DIR) + "/pexhost";
const std::string source_dir = QUENLOW_SOURCE_DIR;

// A file that cannot be opened reads as empty. So a comparison with expected contents also proves
// that the file is there, while a check that some text is absent holds for a missing file too.
std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every file of a tree with its contents, to show that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path &root) {
    // Keyed by the path relative to the root, so comparing two of these maps finds files that were
    // added, removed or changed. Empty directories leave no entry and are not compared.
    std::map<std::string, std::string> files;
    // The user base's shared-memory index (users.db-shm) changes with every read; it holds
    // no data.
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && !entry.path().string().ends_with("-shm"))
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
    return files;
}

struct pexhost_session : testing::Test {
    test_support::TemporaryDirectory directory{"pexhost-cli"};
    // Must stay below directory: members are initialised in the order of their declaration, and
    // this one takes its path from that one.
    fs::path root = directory.path();

    void SetUp() override {
        fs::copy(fs::path(source_dir) / "demo/sysdir", root, fs::copy_options::recursive);
        // The message base starts without files, so the first message a test posts gets number 1,
        // which several tests expect.
        fs::create_directories(root / "msgbase");
        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open((root / "users.db").string(), store).ok());
        UserFields john;
        john.name = "John Caller";
        john.alias = "Johnny";
        john.city = "Rotterdam";
        john.phone = "010-5551234";
        john.language = "English";
        john.level = 20;
        john.expiry_level = 5;
        ASSERT_TRUE(store->add(john).ok());
        // A copy of John with another name, language and level, so she shares his expiry level of
        // 5. John is added first and gets number 1, Anna 2; the UserID in the last-read record and
        // "added user 3" in a later test rest on this order.
        UserFields anna = john;
        anna.name = "Anna de Vries";
        anna.language = "Dutch";
        anna.level = 30;
        ASSERT_TRUE(store->add(anna).ok());
    }

    // Plays one call in a process of its own: the script is its standard input, and the results
    // are its status, its output and the files it leaves. Colour is off so that the texts looked
    // for are not broken up by escape sequences.
    ProgramResult session(const std::string &user, const std::string &script, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"session", "--sysdir", root.string(), "--user", user, "--color", "never"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_program(pexhost_program, args, script);
    }
    // Opens the user base anew, so it sees what the last pexhost process stored. A user who is not
    // found gives 0xFFFF; that is a valid level too, but the tests compare with 0, 5, 20 or 30, so
    // it cannot pass for one of those.
    uint16_t level(const std::string &name) {
        std::unique_ptr<UserStore> store;
        std::optional<UserFields> user;
        EXPECT_TRUE(UserStore::open((root / "users.db").string(), store).ok());
        EXPECT_TRUE(store->find(name, user).ok());
        return user ? user->level : 0xFFFF;
    }
    std::vector<StoredMessage> messages() {
        std::vector<StoredMessage> all;
        // Without a header file there is no base yet, which counts as no messages and not as a
        // read error.
        if (fs::exists(root / "msgbase/sysop.jhr")) {
            EXPECT_TRUE(BaseReader((root / "msgbase/sysop").string()).read_all(all).ok());
        }
        return all;
    }
    void set_ini(const std::string &key, const std::string &value) {
        std::string ini = read_file(root / "QUENLOW.INI");
        // The newline in front makes the key match at the start of a line, not inside another key
        // or a comment, so the first line of the file cannot be changed this way. at is the
        // newline before the key, and the replacement runs from at + 1 up to the next newline,
        // leaving both in place.
        const auto at = ini.find("\n" + key + " =");
        ASSERT_NE(at, std::string::npos);
        const auto end = ini.find('\n', at + 1);
        ini.replace(at + 1, end - at - 1, key + " = " + value);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the next session reads it.
        std::ofstream(root / "QUENLOW.INI", std::ios::binary | std::ios::trunc) << ini;
    }
};

TEST_F(pexhost_session, a_drop_in_files_is_logged_refused_lowered_and_sent_a_message) {
    const ProgramResult run = session("John Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(run.status, 0) << run.err;
    // The caller saw the main menu, then the file areas' menu of MENUS.INI.
    const auto main_menu = run.out.find("\u2551 Harbour Light BBS - main menu");
    ASSERT_NE(main_menu, std::string::npos) << run.out;
    // The search starts at the main menu's position, so this checks the order of the two menus and
    // not just that both were shown.
    EXPECT_NE(run.out.find("\u2551 File areas", main_menu), std::string::npos) << run.out;
    const std::string log = read_file(root / "PEXHOST.LOG");
    EXPECT_NE(log.find("Vardell 1.2 ■ John Caller Dropped Carrier in FILES!"), std::string::npos) << log;
    EXPECT_EQ(read_file(root / "TRASHCAN.CTL"), "John Caller\n");
    EXPECT_EQ(level("John Caller"), 5);
    const auto posted = messages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].number, 1u);
    EXPECT_EQ(posted[0].from, "Sam Sysop");
    EXPECT_EQ(posted[0].to, "John Caller");
    EXPECT_EQ(posted[0].subject, "You dropped carrier");
    EXPECT_TRUE(posted[0].attribute & 0x4u) << "private";
    // JAM text ends its lines with a carriage return, so two in a row are the end of the greeting
    // and an empty line.
    EXPECT_EQ(posted[0].text.rfind("Dear John,\r\r", 0), 0u) << posted[0].text;
    // The message has the lowered level, 5 and not 20, so the text is filled in with the result of
    // the punishment. The space after 5 keeps a longer number such as 50 from matching.
    EXPECT_NE(posted[0].text.find("access level is now 5 "), std::string::npos) << posted[0].text;
    EXPECT_NE(posted[0].text.find("\r" QUENLOW_SIGNATURE_CP437 "\r"), std::string::npos);

    // The next call for that name is refused before any module runs.
    const ProgramResult again = session("john caller", "logoff\n");
    EXPECT_EQ(again.status, 3);
    EXPECT_NE(again.err.find("refused"), std::string::npos) << again.err;
}

TEST_F(pexhost_session, the_posted_message_reads_right_through_jamnntpd) {
    ASSERT_EQ(session("John Caller", "menu FILES\ndrop\n").status, 0);
    ASSERT_EQ(session("Anna de Vries", "menu MAIN\ndrop\n").status, 0);
    std::vector<nlohmann::json> found;
    READ_THROUGH_JAMNNTPD((root / "msgbase/sysop").string(), found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["from"], "Sam Sysop");
    EXPECT_EQ(found[0]["to"], "John Caller");
    EXPECT_EQ(found[0]["subject"], "You dropped carrier");
    EXPECT_EQ(found[0]["private"], true);
    const std::string body = found[0]["body"];
    // The base holds the text in code page 437 with carriage returns; read through the news server
    // it has newlines, and the signature is compared in UTF-8.
    EXPECT_EQ(body.rfind("Dear John,\n", 0), 0u) << body;
    EXPECT_NE(body.find(QUENLOW_SIGNATURE_UTF8), std::string::npos) << body;
    EXPECT_EQ(found[1]["to"], "Anna de Vries");
    EXPECT_EQ(std::string(found[1]["body"]).rfind("Beste Anna,\n", 0), 0u);
}

TEST_F(pexhost_session, a_drop_in_an_allowed_menu_changes_nothing) {
    // GOODBYE is the menu that AllowDrop_1 names. The script writes it in small letters, and the
    // drop must still count as one in the allowed menu.
    ASSERT_EQ(session("John Caller", "menu goodbye\ndrop\n").status, 0);
    EXPECT_FALSE(fs::exists(root / "TRASHCAN.CTL"));
    EXPECT_EQ(level("John Caller"), 20);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(read_file(root / "PEXHOST.LOG").find("Dropped Carrier"), std::string::npos);
}

TEST_F(pexhost_session, the_sysops_alt_h_is_logged_and_not_punished) {
    // The drop comes after the sysop's key, so the module has to remember who ended the call: the
    // lost carrier that follows must not be held against the caller, whose level stays 30.
    const ProgramResult run = session("Anna de Vries", "menu MESSAGES\nkey alt-h\ndrop\n");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string log = read_file(root / "PEXHOST.LOG");
    EXPECT_NE(log.find("Vardell 1.2 ■ Sysop pressed [ALT][H] in MESSAGES!"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root / "TRASHCAN.CTL"));
    EXPECT_EQ(level("Anna de Vries"), 30);
    EXPECT_TRUE(messages().empty());
}

TEST_F(pexhost_session, with_local_hang_up_set_the_sysops_alt_h_punishes) {
    set_ini("LocalHangUp", "Yes");
    // There is no drop in this script. With LocalHangUp on, the key alone has to lead to the same
    // punishment as a lost carrier.
    ASSERT_EQ(session("Anna de Vries", "menu MESSAGES\nkey alt-h\n").status, 0);
    EXPECT_EQ(read_file(root / "TRASHCAN.CTL"), "Anna de Vries\n");
    EXPECT_EQ(level("Anna de Vries"), 5);
    ASSERT_EQ(messages().size(), 1u);
}

TEST_F(pexhost_session, a_dry_run_prints_every_effect_and_changes_nothing) {
    ASSERT_EQ(session("John Caller", "menu FILES\ndrop\n").status, 0); // a base to keep
    // With the file gone, a dry run that wrote to it would create it again, and the snapshots
    // would differ.
    fs::remove(root / "TRASHCAN.CTL");
    const auto before = snapshot(root);
    const ProgramResult run = session("Anna de Vries", "menu FILES\ndrop\n", {"--dry-run"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The snapshot includes PEXHOST.LOG, so the log line of a dry run may go to the output but not
    // into the file.
    EXPECT_EQ(snapshot(root), before);
    for (const char *effect : {"[dry run] log: ", "Vardell 1.2 \u25A0 Anna de Vries Dropped Carrier in FILES!",
                               "[dry run] user Anna de Vries: level 30 -> 5", "[dry run] message in area 1",
                               "[dry run]   to:      Anna de Vries", "[dry run]   | Beste Anna,",
                               "[dry run] TRASHCAN.CTL would get:", "[dry run]   + Anna de Vries"})
        EXPECT_NE(run.out.find(effect), std::string::npos) << effect << "\n" << run.out;
}

// The module's message to John, with AddToTrashcan off: counted at logon in a local
// session (not for Anna, to whom it is not addressed), read through the mail event, with a
// dry run that tells the .jlr and header changes first and makes none of them.
TEST_F(pexhost_session, local_sessions_count_and_read_mail_and_a_dry_run_only_tells) {
    // Otherwise the drop would put John on the list of refused names, and his later sessions here
    // would end before any mail is shown.
    set_ini("AddToTrashcan", "No");
    ASSERT_EQ(session("John Caller", "menu FILES\ndrop\n").status, 0);
    ASSERT_EQ(messages().size(), 1u);
    EXPECT_EQ(session("Anna de Vries", "logoff\n").out.find("new message"), std::string::npos);
    // A second message to John, deleted as JAM tools delete (MSG_DELETED in Attribute, +52).
    const std::string base = (root / "msgbase/sysop").string();
    uint32_t number = 0;
    std::vector<std::string> repairs;
    ASSERT_TRUE(BaseAppender(base).post({"Sam Sysop", "John Caller", "Gone", {"x"}, false, 0}, number, repairs));
    std::string headers = read_file(base + ".jhr");
    const std::string index = read_file(base + ".jdx");
    // Finds where the second message's header begins. An index record has 8 bytes, a CRC and then
    // the header's offset, 4 each, so the second record's offset is at 8 + 4 = 12, lowest byte
    // first.
    std::size_t second = 0;
    for (std::size_t i = 0; i < 4; ++i)
        second |= static_cast<std::size_t>(static_cast<unsigned char>(index[12 + i])) << (8 * i);
    // Attribute is a 32-bit number stored lowest byte first, so its highest bit, 0x80000000, is
    // bit 0x80 of the fourth byte, at 52 + 3 = 55.
    headers[second + 55] = static_cast<char>(headers[second + 55] | 0x80);
    std::ofstream(base + ".jhr", std::ios::binary | std::ios::trunc) << headers;

    const std::string script = "menu MESSAGES\nmail\ntype q\nlogoff\n";
    const auto before = snapshot(root / "msgbase");
    const ProgramResult dry = session("John Caller", script, {"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(snapshot(root / "msgbase"), before);
    // Two messages to John are stored, but the deleted one is not counted, so the caller has 1 new
    // message and the last-read number goes to 1, not 2. The record would be added at byte 0
    // because there is no .jlr record yet.
    for (const char *shown :
         {"You have 1 new message\n", "Subject: You dropped carrier",
          "sysop.jlr: John Caller's record (UserID 1) would be added and go from LastReadMsg 0, HighReadMsg 0 "
          "to LastReadMsg 1, HighReadMsg 1 (at byte 0)",
          "sysop.jhr: message 1 would be marked read (MSG_READ, DateReceived "})
        EXPECT_NE(dry.out.find(shown), std::string::npos) << shown << "\n" << dry.out;

    const ProgramResult read = session("John Caller", script);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("Dear John,"), std::string::npos) << read.out;
    EXPECT_EQ(read.out.find("[dry run]"), std::string::npos);
    const std::string jlr = read_file(root / "msgbase/sysop.jlr");
    // The whole file is one record of four 32-bit numbers, lowest byte first: 0x5706A1FF is stored
    // as FF A1 06 57. The length 16 is given because the string has zero bytes, at the first of
    // which a plain literal would end.
    EXPECT_EQ(jlr, std::string("\xFF\xA1\x06\x57\x01\0\0\0\x01\0\0\0\x01\0\0\0", 16))
        << "UserCRC 5706A1FF, UserID 1, LastReadMsg 1, HighReadMsg 1";
    EXPECT_EQ(messages()[0].attribute & 0x08u, 0x08u) << "MSG_READ";
    EXPECT_EQ(session("John Caller", "logoff\n").out.find("new message"), std::string::npos);
}

// Bases another tool left damaged: a text length of 2^31 in one header, then a .jlr of 17
// bytes. The caller is told, the log says what and where, the session goes on, and only the
// caller's record and read mark are written.
TEST_F(pexhost_session, damaged_mail_is_told_and_only_the_readers_place_is_written) {
    set_ini("AddToTrashcan", "No");
    ASSERT_EQ(session("John Caller", "menu FILES\ndrop\n").status, 0);
    const std::string base = (root / "msgbase/sysop").string();
    uint32_t number = 0;
    std::vector<std::string> repairs;
    ASSERT_TRUE(BaseAppender(base).post({"Sam Sysop", "John Caller", "Second", {"Two"}, false, 0}, number, repairs));
    std::string headers = read_file(base + ".jhr");
    const std::string index = read_file(base + ".jdx");
    // Reads four bytes, lowest first. The cast to unsigned char comes before the shift, as a byte
    // above 0x7F in a signed char would fill the higher bits with ones.
    const auto u32 = [](const std::string &bytes, std::size_t at) {
        uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
        return value;
    };
    const std::size_t second = u32(index, 8 + 4);
    // TxtLen is at byte 64 of a JAM header. The bytes 00 00 00 80, lowest first, are 0x80000000 =
    // 2147483648, the number the log must name. The length 4 is given because the literal begins
    // with zero bytes.
    headers.replace(second + 64, 4, std::string("\0\0\0\x80", 4)); // TxtLen 2^31
    std::ofstream(base + ".jhr", std::ios::binary | std::ios::trunc) << headers;
    const std::string texts = read_file(base + ".jdt");

    const ProgramResult run = session("John Caller", "menu MESSAGES\nmail\ntype x\ntype q\nlogoff\n");
    ASSERT_EQ(run.status, 0) << run.err;
    // Both messages are unread, but the damaged one is left out of the count. The caller still
    // gets to read the first.
    EXPECT_NE(run.out.find("You have 1 new message"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Sorry: some of the mail in area 1 cannot be read now. The sysop has been told."),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Dear John,"), std::string::npos) << "the rest is still read";
    const std::string log = read_file(root / "PEXHOST.LOG");
    EXPECT_NE(log.find("mail of John Caller: area 1 (Local sysop mail): " + base +
                       ".jdt: message 2's text (2147483648 bytes at "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("John Caller logged off"), std::string::npos) << log;
    EXPECT_EQ(read_file(base + ".jdt"), texts);
    EXPECT_EQ(read_file(base + ".jdx"), index);
    // Compared from the second header to the end of the file. The first header is left out because
    // reading message 1 marks it as read, which is a change the session is meant to make.
    EXPECT_EQ(read_file(base + ".jhr").substr(second), headers.substr(second)) << "message 2's header untouched";

    // 17 is one whole record of 16 bytes and one byte over, so no place in the file can be
    // trusted. The session must leave the file as it is, which the comparison with broken checks
    // at the end.
    const std::string broken(17, '\x01');
    std::ofstream(base + ".jlr", std::ios::binary | std::ios::trunc) << broken;
    // The doubled backslash puts the two characters \r into the script, which has its own escape
    // for the Enter key.
    const ProgramResult again = session("John Caller", "mail-list\ntype 1\\r\ntype q\nlogoff\n");
    EXPECT_NE(again.out.find("Sorry: your place in area 1 was lost"), std::string::npos) << again.out;
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("(Sorry: your place in this area could not be kept.)"), std::string::npos) << again.out;
    EXPECT_EQ(read_file(base + ".jlr"), broken);
    EXPECT_NE(read_file(root / "PEXHOST.LOG").find(base + ".jlr is 17 bytes, not a whole number of 16-byte records"),
              std::string::npos);
}

TEST_F(pexhost_session, a_bad_script_is_refused_with_its_line_and_changes_nothing) {
    const auto before = snapshot(root);
    const ProgramResult run = session("John Caller", "menu FILES\nkey alt-q-q\ndrop\n");
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("line 2:"), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(root), before);
}

TEST_F(pexhost_session, without_quenlow_ini_the_caller_sees_the_warning_and_nothing_happens) {
    fs::remove(root / "QUENLOW.INI");
    // The x and Enter come first because the module's warning waits for a key before the call goes
    // on. After it, a drop in FILES, which would be punished with the settings in place, must
    // leave the level at 20.
    const ProgramResult run = session("John Caller", "type x\\r\nmenu FILES\ndrop\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Warning! The Sysop installed this PEX incorrect."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(root.string() + "/QUENLOW.INI has not been found."), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Press [ENTER] to continue."), std::string::npos);
    EXPECT_FALSE(fs::exists(root / "TRASHCAN.CTL"));
    EXPECT_EQ(level("John Caller"), 20);
}

TEST_F(pexhost_session, a_message_file_saved_with_dos_line_ends_posts_the_same_lines) {
    ASSERT_EQ(session("John Caller", "menu FILES\ndrop\n").status, 0);
    std::string dos;
    for (char c : read_file(root / "DUTCH.MSG"))
        dos += c == '\n' ? std::string("\r\n") : std::string(1, c);
    std::ofstream(root / "DUTCH.MSG", std::ios::binary | std::ios::trunc) << dos;
    ASSERT_EQ(session("Anna de Vries", "menu FILES\ndrop\n").status, 0);
    const auto posted = messages();
    ASSERT_EQ(posted.size(), 2u);
    // Greeting, empty line, next line: two carriage returns, as from a file with plain newlines.
    // If the carriage return of a DOS line end were kept as text, there would be more of them in a
    // row, which the next check rules out.
    EXPECT_EQ(posted[1].text.rfind("Beste Anna,\r\rOp ", 0), 0u) << posted[1].text;
    EXPECT_EQ(posted[1].text.find("\r\r\r"), std::string::npos) << posted[1].text;
}

TEST_F(pexhost_session, a_broken_menu_file_is_reported_and_the_session_goes_on) {
    std::ofstream(root / "MENUS.INI", std::ios::trunc) << "[Menu]\nName = MAIN\nKey = F NOWHERE\n";
    const ProgramResult run = session("John Caller", "menu FILES\ndrop\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("MENUS.INI:3:"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the menus are not shown"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(root / "TRASHCAN.CTL"), "John Caller\n");
}

TEST_F(pexhost_session, a_message_for_an_area_that_is_not_configured_is_logged_not_written) {
    // pexhost.ini has area 1 alone. The message cannot be stored, but that must not hold back the
    // rest of the punishment: the level still goes down to 5.
    set_ini("MsgArea", "7");
    ASSERT_EQ(session("John Caller", "menu FILES\ndrop\n").status, 0);
    EXPECT_NE(read_file(root / "PEXHOST.LOG").find("area 7 is not configured"), std::string::npos);
    EXPECT_TRUE(messages().empty());
    EXPECT_EQ(level("John Caller"), 5);
}

TEST_F(pexhost_session, an_unknown_user_and_bad_options_are_errors) {
    // A user who does not exist gives status 1, and a command line that cannot be understood gives
    // 2.
    const ProgramResult unknown = session("Nobody Here", "logoff\n");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("no user Nobody Here"), std::string::npos) << unknown.err;
    const ProgramResult bad = run_program(pexhost_program, {"session", "--frobnicate"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown option --frobnicate"), std::string::npos);
    const ProgramResult help = run_program(pexhost_program, {"session", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("key KEY"), std::string::npos);
}

TEST(pexhost_demo, runs_and_shows_every_effect) {
    const test_support::TemporaryDirectory scratch("pexhost-demo");
    const fs::path into = fs::path(scratch.path()) / "demo";
    const ProgramResult run = run_program(pexhost_program, {"demo", "--into", into.string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const char *shown :
         {"Dropped Carrier in FILES!", "Sysop pressed [ALT][H] in MESSAGES!", "John Caller:   20 -> 5",
          "Anna de Vries: 30 -> 30", "From:    Sam Sysop", "Dear John,", "refused",
          "Anna de Vries: 30 -> 5; TRASHCAN.CTL still holds only: John Caller", "You have 1 new message", "Beste Anna,",
          "UserID 2, LastReadMsg 2, HighReadMsg 2", "message 2 to Anna de Vries: marked read (MSG_READ)",
          "1: John Caller - ", " punished on node 1 in FILES, 1 line added, level 20 -> 5, message 1 in area 1",
          "refusal of John Caller lifted (by the sysop): 1 line taken out of TRASHCAN.CTL; level kept at 5 as asked",
          "John Caller's level stays 5", "exited with status 0: let in, at level 5"})
        EXPECT_TRUE(run.out.find(shown) != std::string::npos || run.err.find(shown) != std::string::npos)
            << shown << "\n"
            << run.out << run.err;
    // At level 20 John's main menu has FILES; his call at 5 after the drop does not.
    const std::size_t first_call = run.out.find("Session 1: John Caller");
    const std::size_t last_call = run.out.find("John Caller calls once more");
    ASSERT_NE(last_call, std::string::npos) << run.out;
    EXPECT_NE(run.out.substr(first_call, last_call - first_call).find("[F] File areas   [M] Messages"),
              std::string::npos);
    const std::string at_level_5 = run.out.substr(last_call, run.out.find("pexhost user show", last_call) - last_call);
    EXPECT_EQ(at_level_5.find("[F]"), std::string::npos) << at_level_5;
    EXPECT_NE(at_level_5.find("[M] Messages   [G] Goodbye"), std::string::npos) << at_level_5;
    // The setting the demo changed for one session is back as shipped at its end.
    EXPECT_EQ(read_file(into / "QUENLOW.INI"), read_file(fs::path(source_dir) / "demo/sysdir/QUENLOW.INI"));
}

// The demo's users.ini is read with the bounded number reader: a level that is not a whole
// number from 0 to 65535 stops the demo with the file, line and value, before any session.
TEST(pexhost_demo, a_level_that_is_no_level_is_refused_by_name) {
    // The process number in the name keeps two runs of the tests at the same time out of each
    // other's folder.
    const fs::path root = fs::path(testing::TempDir()) / ("pexhost-demo-level-" + std::to_string(getpid()));
    // Each case is the eighth line of users.ini: a comment, the section, Name, Alias, City,
    // Language and Level make seven before it. The values miss the range in different ways: a
    // letter after the number, more than 65535, less than 0, and no value.
    const struct {
        const char *line, *expected;
    } cases[] = {
        {"Level = 20x", "users.ini:8: Level must be a whole number from 0 to 65535, not \"20x\""},
        {"Level = 70000", "users.ini:8: Level must be a whole number from 0 to 65535, not \"70000\""},
        {"ExpireLevel = -5", "users.ini:8: ExpireLevel must be a whole number from 0 to 65535, not \"-5\""},
        {"Level =", "users.ini:8: Level must be a whole number from 0 to 65535, not \"\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The demo looks for its files beside the program first: a copy of the program with
        // a demo folder of its own reads this users.ini.
        fs::remove_all(root);
        // The folder was just removed, and has to be: copy and copy_file refuse a destination file
        // that is there already, as it would be from the second case on.
        fs::create_directories(root / "demo");
        fs::copy(fs::path(source_dir) / "demo/sysdir", root / "demo/sysdir", fs::copy_options::recursive);
        fs::copy_file(pexhost_program, root / "pexhost");
        std::ofstream(root / "demo/users.ini") << "; one caller\n[User]\nName = John Caller\nAlias = Johnny\n"
                                                  "City = Rotterdam\nLanguage = English\nLevel = 20\n"
                                               << c.line << "\n";
        const ProgramResult run = run_program((root / "pexhost").string(), {"demo", "--into", (root / "into").string()});
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(root / "into/PEXHOST.LOG")) << "no session ran";
    }
    fs::remove_all(root);
}

} // namespace

// A sysop's edit reaches the disk before `pexhost user` returns: a ban must outlive a power
// cut, not only a crash. strace shows the write-ahead log synced after the edit's write.
TEST_F(pexhost_session, a_sysops_edit_is_synced_before_the_command_returns) {
    // -f follows threads and child processes, and -y prints the path behind each file descriptor,
    // which the search for the log's name needs. Tracing just the write and sync calls, into a
    // file of its own, keeps the program's output apart.
    const ProgramResult run = run_program(
        // LeakSanitizer cannot run under ptrace: in a sanitizer build it is off for this run.
        "/usr/bin/strace", {"-f", "-y", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e", "trace=pwrite64,fsync,fdatasync",
                            "-o", (root / "trace").string(), pexhost_program, "user", "--sysdir", root.string(), "set",
                            "John Caller", "level=0", "expire-level=0"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream trace(read_file(root / "trace"));
    // A sync counts only once a write to the write-ahead log has been seen. One that came earlier
    // would say nothing about the edit, so the order of the trace's lines decides.
    bool written = false, synced_after = false;
    for (std::string line; std::getline(trace, line);) {
        if (line.find("users.db-wal>") == std::string::npos)
            continue;
        if (line.find("pwrite64(") != std::string::npos)
            written = true;
        else if (written && (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos))
            synced_after = true;
    }
    EXPECT_TRUE(written) << read_file(root / "trace");
    EXPECT_TRUE(synced_after) << read_file(root / "trace");
}

// A user added without --language gets the system's first language, as a caller who
// registers does; an empty one would match no language of the module's settings.
TEST_F(pexhost_session, a_user_added_without_a_language_gets_the_first_of_languages) {
    const struct {
        std::vector<std::string> options;
        const char *language;
    } cases[] = {{{}, "English"}, {{"--language", "Dutch"}, "Dutch"}};
    int n = 0;
    for (const auto &test : cases) {
        // A new name for each case, so that the second add does not meet the user of the first.
        const std::string name = "Nina Number" + std::to_string(++n);
        SCOPED_TRACE(name);
        std::vector<std::string> args{"user", "--sysdir", root.string(), "add", name};
        args.insert(args.end(), test.options.begin(), test.options.end());
        const ProgramResult added = run_program(pexhost_program, args);
        ASSERT_EQ(added.status, 0) << added.err;
        const ProgramResult shown = run_program(pexhost_program, {"user", "--sysdir", root.string(), "show", name});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find(std::string("language:     ") + test.language + "\n"), std::string::npos) << shown.out;
    }
}

// pexhost.ini without [Level] and the keys of new users, as a system from before profiles has it.
std::string without_profiles(std::string ini) {
    // Takes out the sections one by one until none is left, each from its heading through the
    // empty line after it; the 2 is for the two newlines. A [Level] section therefore has to be
    // followed by an empty line.
    for (std::size_t at; (at = ini.find("[Level]")) != std::string::npos;)
        ini.erase(at, ini.find("\n\n", at) + 2 - at);
    for (const char *key : {"NewUserLevel =", "NewUserExpireLevel ="})
        if (const std::size_t at = ini.find(key); at != std::string::npos)
            ini.erase(at, ini.find('\n', at) + 1 - at);
    return ini;
}

TEST_F(pexhost_session, levels_prints_the_table_as_read_and_an_old_file_gets_the_default) {
    // EXPECT is used and not ASSERT, because ASSERT returns without a value and this lambda
    // returns the output.
    const auto levels = [&](std::vector<std::string> extra) {
        std::vector<std::string> args{"levels", "--sysdir", root.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProgramResult run = run_program(pexhost_program, args);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    };
    const std::string shipped = levels({});
    // A profile reaches up to the level before the next one begins: Guest at 1 ends at 9 because
    // Member starts at 10, and the last one runs to 65535.
    for (const char *row :
         {"1-9           Guest                   20 min     40 min     yes\n",
          "20-99         Subscriber              90 min     180 min    yes\n",
          "100-65535     Sysop                   no limit   no limit   yes\n", "below 1: no profile, no logon\n"})
        EXPECT_NE(shipped.find(row), std::string::npos) << row << shipped;
    nlohmann::json document = nlohmann::json::parse(levels({"--json"}));
    EXPECT_EQ(document["source"], "pexhost.ini");
    ASSERT_EQ(document["profiles"].size(), 4u);
    EXPECT_EQ(document["profiles"][1]["level"], 10);
    EXPECT_EQ(document["profiles"][1]["to"], 19);
    EXPECT_EQ(document["profiles"][1]["name"], "Member");
    EXPECT_EQ(document["profiles"][1]["minutes_per_day"], 120);
    EXPECT_EQ(document["profiles"][1]["logon"], true);

    const std::string old = without_profiles(read_file(root / "pexhost.ini"));
    std::ofstream(root / "pexhost.ini", std::ios::binary | std::ios::trunc) << old;
    EXPECT_NE(levels({}).find("has no [Level]: the default table"), std::string::npos);
    document = nlohmann::json::parse(levels({"--json"}));
    EXPECT_EQ(document["source"], "default");
    ASSERT_EQ(document["profiles"].size(), 1u);
    // The default table is one profile that holds from level 1 up and sets no limit, which
    // minutes_per_call gives as 0. An old system thus goes on as it did.
    EXPECT_EQ(document["profiles"][0]["name"], "Caller");
    EXPECT_EQ(document["profiles"][0]["level"], 1);
    EXPECT_EQ(document["profiles"][0]["to"], 65535);
    EXPECT_EQ(document["profiles"][0]["minutes_per_call"], 0);
}

// user show tells what the level gives, found with the call's own rules; a user added
// without --level gets NewUserLevel, or 10 from a file without it.
TEST_F(pexhost_session, user_show_tells_what_the_level_gives_and_new_users_get_the_new_user_level) {
    const auto user = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"user", "--sysdir", root.string()});
        const ProgramResult run = run_program(pexhost_program, words);
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    };
    std::string ini = read_file(root / "pexhost.ini");
    // 17 is the length of "NewUserLevel = 10". The new value 3 differs from the fallback of 10, so
    // the two adds below can tell which one was used.
    ini.replace(ini.find("NewUserLevel = 10"), 17, "NewUserLevel = 3");
    // 21 is the length of the Base line with its newline, so the two limits land on the lines
    // after it, inside the same area's section.
    ini.insert(ini.find("Base = msgbase/sysop\n") + 21, "ReadLevel = 10\nWriteLevel = 25\n");
    std::ofstream(root / "pexhost.ini", std::ios::binary | std::ios::trunc) << ini;
    // The levels lie on different sides of the limits. 20 may read the area (10) but not write
    // (25); 5 may do neither and loses the FILES menu; 0 is below the first profile; 65535 is the
    // highest level there is and has nothing closed.
    const struct {
        std::vector<std::string> set; // user set's fields for John, or empty
        std::vector<const char *> shown;
    } cases[] = {
        {{"level=20"},
         {"profile:      Subscriber (levels 20 to 99), 90 minutes a call, 180 minutes a day\n", "menus closed: none\n",
          "keys closed:  none\n", "areas closed: 1 Local sysop mail (writing needs level 25)\n"}},
        {{"level=5"},
         {"profile:      Guest (levels 1 to 9), 20 minutes a call, 40 minutes a day\n", "menus closed: FILES (level 10)\n",
          "areas closed: 1 Local sysop mail (reading needs level 10, writing needs level 25)\n"}},
        {{"level=0"}, {"profile:      none (level 0 is below every profile): may not log on\n"}},
        {{"level=65535"}, {"profile:      Sysop (levels 100 to 65535), no time limit\n", "areas closed: none\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set.front());
        std::vector<std::string> set{"set", "John Caller"};
        set.insert(set.end(), c.set.begin(), c.set.end());
        user(set);
        const std::string shown = user({"show", "John Caller"});
        for (const char *line : c.shown)
            EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
    }
    user({"add", "Nina New"});
    EXPECT_NE(user({"show", "Nina New"}).find("level:        3\nexpire-level: 0\n"), std::string::npos);
    // This also takes out the NewUserLevel = 3 set above, so Olga gets the built-in 10 and the
    // profile of the default table.
    std::ofstream(root / "pexhost.ini", std::ios::binary | std::ios::trunc) << without_profiles(ini);
    user({"add", "Olga Old"});
    const std::string old = user({"show", "Olga Old"});
    EXPECT_NE(old.find("level:        10\nexpire-level: 0\n"), std::string::npos) << old;
    EXPECT_NE(old.find("profile:      Caller (levels 1 to 65535), no time limit\n"), std::string::npos) << old;
}

// A local session follows the level as the call driver does for every front end.
TEST_F(pexhost_session, a_local_caller_below_every_profile_is_logged_off_before_the_modules) {
    ASSERT_EQ(run_program(pexhost_program, {"user", "--sysdir", root.string(), "set", "John Caller", "level=0"}).status,
              0);
    const ProgramResult run = session("John Caller", "menu FILES\ndrop\n");
    EXPECT_NE(run.out.find("Your access level does not let you log on here. Goodbye."), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("main menu"), std::string::npos) << run.out;
    const std::string log = read_file(root / "PEXHOST.LOG");
    EXPECT_NE(log.find("John Caller may not log on: level 0 is below every profile, which may not log on"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Dropped Carrier"), std::string::npos) << log;
    // A punished drop would have set the level to John's expiry level, 5, so a level that is still
    // 0 shows that the module did not act on the script's drop.
    EXPECT_EQ(level("John Caller"), 0);
    EXPECT_EQ(read_file(root / "TRASHCAN.CTL").find("John Caller"), std::string::npos);
}

// --help anywhere before a `--` only helps: it never adds, shows, changes or removes a user
// named "--help", and needs no system directory. A NAME that begins with '-' must follow --.
TEST_F(pexhost_session, help_never_acts_and_a_dash_name_needs_a_double_dash) {
    const auto user = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"user", "--sysdir", root.string()});
        return run_program(pexhost_program, words);
    };
    const std::string before = user({"list"}).out;
    // Each command would do something, or fail, if --help were taken as a name or came too late:
    // the set would change John's level, and the last one would add Nina with a city.
    const struct {
        std::vector<std::string> words;
    } helps[] = {{{"add", "--help"}},
                 {{"show", "--help"}},
                 {{"remove", "-h"}},
                 {{"set", "John Caller", "level=0", "--help"}},
                 {{"add", "Nina", "--city", "X", "-h"}}};
    for (const auto &help : helps) {
        SCOPED_TRACE(help.words[0] + " " + help.words[1]);
        const ProgramResult run = user(help.words);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.rfind("Usage: pexhost user", 0), 0u) << run.out;
    }
    EXPECT_EQ(user({"list"}).out, before);
    // Outside any system directory too.
    const ProgramResult elsewhere = run_program(
        pexhost_program, {"user", "--sysdir", (root / "no-such-folder").string(), "add", "--help"});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;

    const ProgramResult mistyped = user({"add", "-x"});
    EXPECT_EQ(mistyped.status, 2);
    EXPECT_NE(mistyped.err.find("a word that begins with '-' goes after --"), std::string::npos) << mistyped.err;
    EXPECT_EQ(user({"list"}).out, before);
    // After the double dash the same word is a name. show needs it as well, or -x would be refused
    // there as it was by add.
    const ProgramResult dashed = user({"add", "--", "-x"});
    ASSERT_EQ(dashed.status, 0) << dashed.err;
    EXPECT_EQ(user({"show", "--", "-x"}).status, 0);
}

// The sysop types and reads UTF-8, callers and the module CP437: "Björn Test" added on the
// command line is the caller Bj<0x94>rn Test, shown back in UTF-8, found by sqlite3 by plain
// text, and named in UTF-8 by --user; a drop writes his CP437 name into TRASHCAN.CTL, which
// refuses him next time, and a UTF-8 line log the sysop can grep.
TEST_F(pexhost_session, utf8_on_the_command_line_is_cp437_for_callers_and_the_module) {
    const auto user = [&](std::vector<std::string> words) {
        words.insert(words.begin(), {"user", "--sysdir", root.string()});
        return run_program(pexhost_program, words);
    };
    const ProgramResult added = user({"add", "Björn Test", "--city", "Köln"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.out, "added user 3: Björn Test\n");
    {
        // Read through the library, which gives the bytes that callers and the module get: 0x94 is
        // ö in code page 437. The braces end the store's life before the next program opens the
        // base.
        std::unique_ptr<UserStore> store;
        std::optional<UserFields> stored;
        ASSERT_TRUE(UserStore::open((root / "users.db").string(), store).ok());
        ASSERT_TRUE(store->find("Bj\x94rn Test", stored).ok());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->city, "K\x94ln");
    }
    const ProgramResult shown = user({"show", "bjöRN TEST"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("name:         Björn Test\n"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("city:         Köln\n"), std::string::npos) << shown.out;
    EXPECT_NE(user({"list"}).out.find(" Björn Test\n"), std::string::npos);

    // The password the sysop types in UTF-8 is the one the caller types in CP437.
    const ProgramResult password = run_program(
        pexhost_program, {"user", "--sysdir", root.string(), "passwd", "Björn Test"}, "wäter123\n");
    ASSERT_EQ(password.status, 0) << password.err;
    EXPECT_EQ(password.out, "password set for Björn Test\n");
    {
        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open((root / "users.db").string(), store).ok());
        bool matches = false;
        ASSERT_TRUE(store->check_password("Bj\x94rn Test", "w\x84ter123", matches).ok());
        EXPECT_TRUE(matches);
    }
    // Code page 437 has no euro sign, so no caller could type this password, and it is refused.
    // The error must not repeat what was typed, which the search for "secret" checks.
    const ProgramResult euro = run_program(pexhost_program, {"user", "--sysdir", root.string(), "passwd", "Björn Test"},
                                           "5€-secret\n");
    EXPECT_EQ(euro.status, 1);
    EXPECT_NE(euro.err.find("cannot type"), std::string::npos) << euro.err;
    EXPECT_EQ(euro.err.find("secret"), std::string::npos) << euro.err; // never shown

    // The Debian sqlite3 program, as the sysop runs it.
    const std::string base = (root / "users.db").string();
    // sqlite3 knows none of the functions or collations a program registers for itself, so an
    // update that needed one would fail here. changes() prints 1, which also shows that the name
    // matched one row.
    const ProgramResult updated = run_program(
        "/usr/bin/sqlite3", {base, "UPDATE users SET level=20 WHERE name='John Caller'; SELECT changes();"});
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_EQ(updated.out, "1\n");
    const ProgramResult selected = run_program("/usr/bin/sqlite3",
                                               {base, "SELECT number, name FROM users WHERE city = 'Köln'"});
    EXPECT_EQ(selected.out, "3|Björn Test\n") << selected.err;

    // A character no caller's terminal can show is refused, and changes nothing.
    const std::string before = user({"list"}).out;
    // The third letter is the Cyrillic ё, which looks like the Latin ë that code page 437 does
    // have. The message therefore gives its number and place, counted in characters and not in
    // bytes.
    const ProgramResult cyrillic = user({"add", "Zoё Nieuw"});
    EXPECT_EQ(cyrillic.status, 1);
    EXPECT_NE(cyrillic.err.find("code page 437 does not have (U+0451 at character 3)"), std::string::npos)
        << cyrillic.err;
    EXPECT_EQ(user({"list"}).out, before);
    const ProgramResult no_session = session("Zoё Nieuw", "logoff\n");
    EXPECT_EQ(no_session.status, 1);
    EXPECT_NE(no_session.err.find("U+0451"), std::string::npos) << no_session.err;

    const ProgramResult dropped = session("Björn Test", "menu FILES\ndrop\n");
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    // The list of refused names keeps the module's code page, unlike the log, so the expected byte
    // is 0x94 and not the two UTF-8 bytes of ö.
    EXPECT_EQ(read_file(root / "TRASHCAN.CTL"), "Bj\x94rn Test\n");
    // grep under a UTF-8 locale says "binary file matches" of a line that is not UTF-8.
    const ProgramResult grep = run_program("/usr/bin/env",
                                           {"LC_ALL=C.UTF-8", "grep", "Dropped", (root / "PEXHOST.LOG").string()});
    EXPECT_EQ(grep.status, 0) << grep.err;
    EXPECT_NE(grep.out.find("Vardell 1.2 ■ Björn Test Dropped Carrier in FILES!\n"), std::string::npos) << grep.out;
    EXPECT_EQ(grep.out.find("binary"), std::string::npos) << grep.out;
    const ProgramResult refused = session("Björn Test", "logoff\n");
    // Either stream may carry the refusal; what matters is that the name is in UTF-8.
    EXPECT_NE((refused.out + refused.err).find("Björn Test"), std::string::npos);
    EXPECT_NE(read_file(root / "PEXHOST.LOG").find("Björn Test refused: the name is on the list of refused names"),
              std::string::npos);
}

// A coloured session leaves the sysop's terminal in its own colours, as a caller's line
// does; an uncoloured one sends no escape at all.
TEST_F(pexhost_session, a_coloured_session_ends_with_the_attributes_reset) {
    const struct {
        const char *color;
        bool escapes;
    } cases[] = {{"always", true}, {"never", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.color);
        const ProgramResult run = run_program(
            pexhost_program, {"session", "--sysdir", root.string(), "--user", "John Caller", "--color", c.color},
            "logoff\n");
        ASSERT_EQ(run.status, 0) << run.err;
        // One flag drives both checks. With colour the reset must be the very last bytes, as
        // anything after it could change the colours again; without colour there must be no reset,
        // nor, by the next line, a single escape byte.
        EXPECT_EQ(run.out.ends_with("\x1b[0m"), c.escapes) << run.out;
        EXPECT_EQ(run.out.find('\x1b') != std::string::npos, c.escapes) << run.out;
    }
}
