// Tests of the settings check: one mistake per QUENLOW.INI and the warning it must give, a
// clean system directory, the program's exit statuses and JSON, and the module's own
// start-up and carrier handler run on the same files, which must agree with the report.
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "check/KeyNames.h"
#include "check/ReportOutput.h"
#include "check/SettingsCheck.h"
#include "module/handlers/OnCarrierLost.h"
#include "module/host/Host.h"
#include "module/message/MessageFile.h"
#include "module/start/ModuleMain.h"
#include "module/settings/ModuleSettings.h"
#include "pexhost/ini/IniFile.h"
#include "pexhost/users/UserStore.h"
#include "tests/support/FakeHost.h"
#include "tests/support/TemporaryDirectory.h"

namespace {

using quenlow_check::CheckReport;
using quenlow_check::Finding;
using quenlow_check::Severity;

// Reads a shipped demo file byte for byte: binary mode and stream buffer iterators keep line ends
// and white space as they are. A file that cannot be opened gives an empty string, not an error.
std::string read_source(const std::string &name) {
    std::ifstream in(std::string(QUENLOW_SOURCE_DIR) + "/demo/sysdir/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives a copy of the text in which the first place that holds `from` is changed to `to`; the
// search is case-sensitive and later places stay. The throw keeps a case honest: if the demo's
// QUENLOW.INI no longer has the text, the test fails with its name instead of running on a file
// without the mistake.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const auto at = text.find(from);
    if (at == std::string::npos)
        throw std::runtime_error("not in the demo's QUENLOW.INI: " + from);
    return text.replace(at, from.size(), to);
}

// Copies the warnings in report order and drops other severities. The clean demo already yields an
// Information finding about menus, so a test that expects one warning has to count this list and
// not report.findings.
std::vector<Finding> warnings_of(const CheckReport &report) {
    std::vector<Finding> found;
    for (const Finding &finding : report.findings)
        if (finding.severity == Severity::Warning)
            found.push_back(finding);
    return found;
}

std::string described(const std::vector<Finding> &findings) {
    std::string out;
    for (const Finding &finding : findings)
        out += "\n  [" + finding.subject + "] " + finding.message;
    return out;
}

// Runs the built program; its exit status, with its standard output in *output.
int run_check(const std::vector<std::string> &arguments, std::string *output = nullptr) {
    // The command goes through the shell, so single quotes keep an argument such as a path with
    // spaces in one piece. Callers must not pass an argument that itself holds a single quote,
    // which would end the quoting early.
    std::string command = std::string(QUENLOW_BINARY_DIR) + "/quenlow-check";
    for (const std::string &argument : arguments)
        command += " '" + argument + "'";
    std::FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    std::array<char, 4096> buffer{};
    // fread gives 0 at the end of the output. The pipe is drained before pclose, as a program with
    // more output than the pipe holds would otherwise block or be killed while writing.
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        text.append(buffer.data(), got);
    const int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    // pclose returns a wait status, which has to be taken apart to get the exit status. A program
    // ended by a signal gives -1, as does a failed popen; a real exit status lies between 0 and
    // 255 and cannot be mistaken for it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A system directory like the demo's: its pexhost.ini, QUENLOW.INI, message files and menu
// file, and a user base with the demo's three callers (two English, one Dutch).
class check_fixture : public testing::Test {
protected:
    void SetUp() override { lay_out(); }

    // Empties the directory and writes the files afresh.
    void lay_out() {
        for (const auto &entry : std::filesystem::directory_iterator(directory.path()))
            std::filesystem::remove_all(entry.path());
        for (const char *name : {"pexhost.ini", "QUENLOW.INI", "ENGLISH.MSG", "DUTCH.MSG", "MENUS.INI"})
            directory.write(name, read_source(name));
        std::unique_ptr<pexhost::UserStore> store;
        ASSERT_TRUE(pexhost::UserStore::open(directory.path() + "/users.db", store).ok());
        // Anna is the one caller with Dutch. The case that respells LangDesc_2 counts on it: its
        // warning must say "1 user" and give her name.
        for (auto [name, language] : {std::pair{"John Caller", "English"}, std::pair{"Anna de Vries", "Dutch"},
                                      std::pair{"Sam Sysop", "English"}}) {
            pexhost::UserFields user;
            user.name = name;
            user.language = language;
            user.level = 20;
            user.expiry_level = 5;
            ASSERT_TRUE(store->add(user).ok());
        }
    }

    CheckReport check() const { return quenlow_check::check_system_directory(directory.path()); }

    test_support::TemporaryDirectory directory;
    const std::string demo_ini = read_source("QUENLOW.INI");
};

TEST_F(check_fixture, the_demo_system_directory_is_clean) {
    const CheckReport report = check();
    EXPECT_EQ(report.exit_status(), 0) << described(report.findings);
    // Three numbered keys, MsgFile, LangDesc and AllowDrop, with ten numbers each make 30 rows,
    // and ten single keys such as MsgArea and Expire bring them to 40. Keys that the file leaves
    // out have rows too.
    EXPECT_EQ(report.rows.size(), 40u);
    const std::string text = quenlow_check::report_text(report);
    EXPECT_NE(text.find("language 2: Dutch → DUTCH.MSG"), std::string::npos) << text;
    EXPECT_NE(text.find("area 1 (Local sysop mail)"), std::string::npos) << text;
    EXPECT_NE(text.find("No warnings."), std::string::npos) << text;
}

// Runs the check on the demo directory with one thing wrong at a time. Exactly one warning is
// demanded, so a mistake with several effects must be told once: MsgArea = 10001 is read as 1000,
// which is also no area of pexhost.ini, and both facts stand in the same message.
TEST_F(check_fixture, each_mistake_gives_its_one_warning) {
    const std::string long_line(100, 'x');
    std::string sixty_five_lines;
    for (int line = 1; line <= 65; ++line)
        sixty_five_lines += "line " + std::to_string(line) + "\n";
    // The expected texts fix the limits by example. A subject of 60 S and ten digits has 70
    // characters; 59 are kept, so the cut part is 70 - 59 = 11 long, the last S and the digits. A
    // sender of 45 keeps 39, and a menu name of ten, FILEAREAS1, keeps 9.
    struct Case {
        const char *name;
        // The whole file as text. Where a misspelt key would leave a needed one missing, the case
        // can add the right one at the end: MsgFiles_1 replaces MsgFile_1, and MsgFile_1 =
        // ENGLISH.MSG is appended, so that the odd key is the one thing to warn about.
        std::string ini;                          // QUENLOW.INI
        std::map<std::string, std::string> files; // written into the directory
        const char *subject;
        std::string says;
    };
    // clang-format off
    const Case cases[] = {
        {"flag in lower case", replaced(demo_ini, "LogToPB = Yes", "LogToPB = yes"), {}, "LogToPB",
         "LogToPB = yes is treated as off"},
        {"flag written True", replaced(demo_ini, "Expire = Yes", "Expire = True"), {}, "Expire", "treated as off"},
        {"flag neither yes nor no", replaced(demo_ini, "MsgPrivate = Yes", "MsgPrivate = Maybe"), {}, "MsgPrivate",
         "neither Yes nor No"},
        {"subject of 70 characters", replaced(demo_ini, "You dropped carrier", std::string(60, 'S') + "0123456789"), {},
         "MsgSubject", "\"S0123456789\" is cut, leaving \"" + std::string(59, 'S') + "\""},
        {"sender of 45 characters", replaced(demo_ini, "MsgFrom = Sam Sysop", "MsgFrom = " + std::string(45, 'F')), {},
         "MsgFrom", "keeps 39"},
        {"area not a number", replaced(demo_ini, "MsgArea = 1", "MsgArea = one"), {}, "MsgArea", "is not a number"},
        {"area of five digits", replaced(demo_ini, "MsgArea = 1", "MsgArea = 10001"), {}, "MsgArea",
         "reads only \"1000\", area 1000; area 1000 is not an area of pexhost.ini"},
        {"area the host lacks", replaced(demo_ini, "MsgArea = 1", "MsgArea = 7"), {}, "MsgArea",
         "area 7 is not an area of pexhost.ini (it has 1 Local sysop mail)"},
        {"message file missing", replaced(demo_ini, "DUTCH.MSG", "NEDERLANDS.MSG"), {}, "MsgFile_2",
         "there is no such file"},
        {"message file is a directory", replaced(demo_ini, "DUTCH.MSG", "msgs"), {{"msgs/keep", ""}}, "MsgFile_2",
         "is not a file"},
        {"message file empty", demo_ini, {{"DUTCH.MSG", ""}}, "MsgFile_2", "is empty"},
        {"line split in two", demo_ini, {{"DUTCH.MSG", "Beste ~F,\n" + long_line + "\n"}}, "MsgFile_2",
         "Line 2 is longer than 78 characters"},
        {"more than sixty lines", demo_ini, {{"DUTCH.MSG", sixty_five_lines}}, "MsgFile_2",
         "the module posts the first 60, to line 60 of the file's 65"},
        {"tilde before no macro", demo_ini, {{"DUTCH.MSG", "Beste ~F,\nuw ~Q is weg\n"}}, "MsgFile_2",
         "line 2 \"~Q\""},
        {"tilde at the end of a line", demo_ini, {{"DUTCH.MSG", "Beste ~F,\nweg~\n"}}, "MsgFile_2",
         "line 2 \"~\" at the end"},
        {"language without its file", replaced(demo_ini, "LangDesc_2 = Dutch", "LangDesc_2 = Dutch\nLangDesc_3 = German"),
         {}, "LangDesc_3", "has no MsgFile_3: a caller of German is sent a message of only the signature line"},
        {"file without its language", replaced(demo_ini, "LangDesc_2 = Dutch", "LangDesc_2 = Dutch\nMsgFile_4 = DUTCH.MSG"),
         {}, "MsgFile_4", "has no LangDesc_4: no caller's language selects it"},
        {"two equal languages",
         replaced(demo_ini, "LangDesc_2 = Dutch", "LangDesc_2 = Dutch\nMsgFile_3 = DUTCH.MSG\nLangDesc_3 = English"), {},
         "LangDesc_3", "equals LangDesc_1: the module picks language 1 for every caller of English"},
        {"user language in another case", replaced(demo_ini, "LangDesc_2 = Dutch", "LangDesc_2 = dutch"), {},
         "user base", "1 user (Anna de Vries) has the language \"Dutch\", which matches no LangDesc: they get "
                      "MsgFile_1's message, ENGLISH.MSG (LangDesc_2 is \"dutch\""},
        {"allowed menu of ten characters", replaced(demo_ini, "AllowDrop_1 = GOODBYE", "AllowDrop_1 = GOODBYE\nAllowDrop_2 = FILEAREAS1"),
         {}, "AllowDrop_2", "keeps 9, \"FILEAREAS\", which can never match the menu FILEAREAS1"},
        {"allowed menu the menu file lacks", replaced(demo_ini, "AllowDrop_1 = GOODBYE", "AllowDrop_1 = GODBYE"), {},
         "AllowDrop_1", "names no menu of"},
        {"plural key", replaced(demo_ini, "MsgFile_1", "MsgFiles_1") + "MsgFile_1 = ENGLISH.MSG\n", {}, "MsgFiles_1",
         "probably means MsgFile_1"},
        {"letters swapped", replaced(demo_ini, "LogToPB", "LogToBP"), {}, "LogToBP",
         "probably means LogToPB, which is not in the file, so the module has it off"},
        {"number past ten", demo_ini + "AllowDrop_11 = MAIN\n", {}, "AllowDrop_11",
         "run from AllowDrop_1 to AllowDrop_10; the first free one is AllowDrop_2"},
        {"misspelt LocalHangUp", replaced(demo_ini, "LocalHangUp", "LocalHngUp"), {}, "LocalHngUp",
         "probably means LocalHangUp"},
        {"key given twice", demo_ini + "MsgArea = 2\n", {}, "MsgArea", "is given again on line"},
        {"line that is no key", demo_ini + "MsgArea 1\n", {}, "QUENLOW.INI", "the module never sees this line"},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lay_out(); // the demo's files afresh, without the last case's
        // Must follow lay_out, which writes the demo's own QUENLOW.INI and message files and would
        // undo the case's changes.
        directory.write("QUENLOW.INI", c.ini);
        for (const auto &[name, bytes] : c.files)
            directory.write(name, bytes);
        const CheckReport report = check();
        const std::vector<Finding> warnings = warnings_of(report);
        // The next lines read warnings[0], so a wrong count has to end the test here. That also
        // ends the rest of the table; the trace names the case.
        ASSERT_EQ(warnings.size(), 1u) << described(warnings);
        EXPECT_EQ(warnings[0].subject, c.subject);
        EXPECT_NE(warnings[0].message.find(c.says), std::string::npos) << warnings[0].message;
        EXPECT_EQ(report.exit_status(), 1);
    }
}

TEST_F(check_fixture, the_sysops_five_mistakes_each_give_their_warning) {
    std::string ini = replaced(demo_ini, "LogToPB = Yes", "LogToPB = yes");
    ini = replaced(ini, "You dropped carrier", std::string(70, 's'));
    ini = replaced(ini, "AllowDrop_1 = GOODBYE", "AllowDrop_1 = GOODBYE\nAllowDrop_2 = FILEAREAS1");
    ini = replaced(ini, "DUTCH.MSG", "GONE.MSG");
    ini = replaced(ini, "LocalHangUp", "LocalHngUp");
    directory.write("QUENLOW.INI", ini);
    const CheckReport report = check();
    // Counting by subject and comparing whole maps catches a missing, a doubled and an unexpected
    // warning in one comparison.
    std::map<std::string, int> by_subject;
    for (const Finding &warning : warnings_of(report))
        ++by_subject[warning.subject];
    const std::map<std::string, int> expected = {
        {"LogToPB", 1}, {"MsgSubject", 1}, {"AllowDrop_2", 1}, {"MsgFile_2", 1}, {"LocalHngUp", 1}};
    EXPECT_EQ(by_subject, expected) << described(report.findings);
    std::string output;
    EXPECT_EQ(run_check({"--sysdir", directory.path()}, &output), 1);
    EXPECT_NE(output.find("5 warnings:"), std::string::npos) << output;
}

TEST_F(check_fixture, menus_that_no_entry_names_are_information) {
    const CheckReport report = check();
    // Stays false if there is no such finding. find(...) == 0 asks that the message begins with
    // the text, and GOODBYE must be absent because AllowDrop_1 names it.
    bool told = false;
    for (const Finding &finding : report.findings)
        if (finding.severity == Severity::Information && finding.subject == "AllowDrop")
            told = finding.message.find("No AllowDrop entry names the menus MAIN, FILES") == 0 &&
                   finding.message.find("GOODBYE") == std::string::npos;
    EXPECT_TRUE(told) << described(report.findings);
    EXPECT_EQ(report.exit_status(), 0);
}

TEST_F(check_fixture, a_missing_file_is_located_and_a_working_one_shown) {
    std::filesystem::remove(directory.path() + "/QUENLOW.INI");
    directory.write("quenlow.ini", demo_ini);
    const CheckReport report = check();
    ASSERT_EQ(report.exit_status(), 2);
    ASSERT_EQ(report.findings.size(), 1u);
    const std::string &message = report.findings[0].message;
    EXPECT_NE(message.find("at exactly " + directory.path() + "/QUENLOW.INI"), std::string::npos) << message;
    EXPECT_NE(message.find("There is a quenlow.ini, which it does not see"), std::string::npos) << message;
    EXPECT_EQ(report.rows.size(), 0u);

    // The file shown works as it stands, once its message files are there.
    std::filesystem::remove(directory.path() + "/quenlow.ini");
    // minimal_file comes from the report made while the file was missing. The demo's message files
    // from lay_out are still in the directory, so the text can be checked without writing any
    // others.
    directory.write("QUENLOW.INI", report.minimal_file);
    const CheckReport with_minimal = check();
    EXPECT_EQ(with_minimal.exit_status(), 0) << described(with_minimal.findings) << "\n" << report.minimal_file;
}

// Takes one directory through the statuses: 0 for a clean file, 1 for a warning, 2 for settings
// that are missing or cannot be read, and 3 for wrong options.
TEST_F(check_fixture, exit_statuses_of_the_program) {
    EXPECT_EQ(run_check({"--sysdir", directory.path()}), 0);
    directory.write("QUENLOW.INI", demo_ini + "LogToPB = YES\n");
    EXPECT_EQ(run_check({"--sysdir", directory.path()}), 1);
    std::filesystem::remove(directory.path() + "/QUENLOW.INI");
    EXPECT_EQ(run_check({"--sysdir", directory.path()}), 2);
    // It exists, so the module starts with it, but nothing can be read from it.
    std::filesystem::create_directory(directory.path() + "/QUENLOW.INI");
    EXPECT_EQ(run_check({"--sysdir", directory.path()}), 2);
    EXPECT_EQ(run_check({"--sysdir"}), 3);
    EXPECT_EQ(run_check({"--colour"}), 3);
    std::string help;
    EXPECT_EQ(run_check({"--help"}, &help), 0);
    EXPECT_EQ(help.rfind("Usage: quenlow-check [OPTIONS]\n", 0), 0u) << help;
    EXPECT_NE(help.find("\n      --json  "), std::string::npos) << help;
}

TEST_F(check_fixture, json_output_parses_back_to_the_report) {
    // LogToPB = on gives the warning for status 1. The sender gets the byte 0x84, which is ä in
    // code page 437, and an escape sequence, to see both turned into harmless UTF-8 text.
    directory.write("QUENLOW.INI",
                    replaced(replaced(demo_ini, "LogToPB = Yes", "LogToPB = on"), "Sam Sysop", "S\x84m \x1b[2J"));
    std::string output;
    ASSERT_EQ(run_check({"--sysdir", directory.path(), "--json"}, &output), 1);
    // parse throws on text that is not JSON, which includes bytes that are not UTF-8, so a raw
    // 0x84 in the output would fail the test here.
    const nlohmann::json document = nlohmann::json::parse(output);
    const CheckReport report = check();
    EXPECT_EQ(document["exit_status"], 1);
    EXPECT_EQ(document["state"], "present");
    EXPECT_EQ(document["file"], report.configuration_path);
    ASSERT_EQ(document["keys"].size(), report.rows.size());
    for (std::size_t i = 0; i < report.rows.size(); ++i) {
        SCOPED_TRACE(report.rows[i].key);
        EXPECT_EQ(document["keys"][i]["key"], report.rows[i].key);
        EXPECT_EQ(document["keys"][i]["module_value"], report.rows[i].module_value);
        EXPECT_EQ(document["keys"][i]["warned"], report.rows[i].warned);
    }
    ASSERT_EQ(document["findings"].size(), report.findings.size());
    for (std::size_t i = 0; i < report.findings.size(); ++i)
        EXPECT_EQ(document["findings"][i]["message"], report.findings[i].message);
    // A byte from the file never reaches the terminal as a control byte.
    EXPECT_EQ(output.find('\x1b'), std::string::npos);
    // Fixes the order of the keys as well: MsgFrom is the row at index 31. In its value the escape
    // byte 0x1B appears as ←, the sign that code page 437 has at that place.
    EXPECT_EQ(document["keys"][31]["key"], "MsgFrom");
    EXPECT_EQ(document["keys"][31]["file_value"], "S\u00e4m \u2190[2J");
}

TEST(probable_key, names_the_key_one_slip_away_and_nothing_further) {
    // MsgFile_1 and MsgFile_10 are both here to test the choice between near names: MsgFile1 lacks
    // one character of the first and two of the second.
    const std::vector<std::string> keys = {"MsgFile_1", "MsgFile_10", "LogToPB", "LocalHangUp", "Expire", "MsgArea"};
    const struct {
        // The slips are letters in another case, a missing or an extra character, and two swapped
        // neighbours. Exp is three letters short of Expire and gets no suggestion.
        const char *unknown, *expected;
    } cases[] = {
        {"msgfile_1", "MsgFile_1"}, {"MsgFile1", "MsgFile_1"}, {"LogToBP", "LogToPB"}, {"LocalHngUp", "LocalHangUp"},
        {"Expires", "Expire"},      {"MsgAreas", "MsgArea"},   {"Colour", ""},         {"Exp", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.unknown);
        EXPECT_EQ(quenlow_check::probable_key(c.unknown, keys), c.expected);
    }
}

// The module itself on the same directory: ModuleMain with pexhost's reader behind
// HostReadIniValue, and the carrier handler for callers of each language.
pexhost::IniCache *module_cache = nullptr;
// The module's service table takes a plain C function, which can carry no state of its own, so the
// cache comes from module_cache. start_module sets that pointer before ModuleMain runs; a call
// without it would follow a null pointer.
extern "C" void read_with_host_reader(const char *path, const char *key, char *destination, int16_t capacity) {
    pexhost::read_ini_value(*module_cache, path, key, destination, capacity);
}

class module_agreement : public check_fixture {
protected:
    // Starts the module as if freshly loaded, so it can be called again for the next case. The
    // handlers and calls of the last start are cleared, or a key handler left over from it would
    // be taken for one of this start.
    void start_module() {
        host.attach(pex_header);
        host.handlers.clear();
        host.calls.clear();
        host.setSysPath(directory.path() + "/");
        module_cache = &cache;
        // Set after attach, so that nothing attach puts in the table replaces it. The static_cast
        // makes the compiler check the function against the service's type before the cast to void
        // * gives that check up.
        pex_header.services[PEX_SERVICE_READ_INI_VALUE] = reinterpret_cast<void *>(
            static_cast<PexServiceFn_READ_INI_VALUE>(&read_with_host_reader));
        // The settings are a global that outlives a start. Without the reset a value from the last
        // case could pass for one the module has just read.
        ModuleSettings = ModuleSettingsRecord{};
        char name[] = "QUENLOW";
        char *argv[] = {name, nullptr};
        ASSERT_EQ(ModuleMain(1, argv), -1);
    }

    // Each field of the module's settings by the key it is read from.
    static std::map<std::string, std::string> module_fields() {
        std::map<std::string, std::string> fields;
        for (std::size_t i = 0; i < NumberedKeyCount; ++i) {
            const std::string number = std::to_string(i + 1);
            fields["MsgFile_" + number] = ModuleSettings.MsgFile[i].c_str();
            fields["LangDesc_" + number] = ModuleSettings.LangDesc[i].c_str();
            fields["AllowDrop_" + number] = ModuleSettings.AllowDrop[i].c_str();
        }
        fields["MsgArea"] = std::to_string(ModuleSettings.MsgArea);
        fields["MsgFrom"] = ModuleSettings.MsgFrom.c_str();
        fields["MsgSubject"] = ModuleSettings.MsgSubject.c_str();
        fields["SDKDataLine"] = ModuleSettings.SDKDataLine.c_str();
        fields["MsgPrivate"] = std::to_string(ModuleSettings.MsgPrivate);
        fields["LogToPB"] = std::to_string(ModuleSettings.LogToPB);
        fields["AddToTrashcan"] = std::to_string(ModuleSettings.AddToTrashcan);
        fields["Expire"] = std::to_string(ModuleSettings.Expire);
        fields["RunSDKFile"] = std::to_string(ModuleSettings.RunSDKFile);
        fields["LocalHangUp"] = std::to_string(ModuleSettings.LocalHangUp);
        return fields;
    }

    FakeHost host;
    pexhost::IniCache cache;
};

// No expected values are written here. The report and the started module read the same file, and
// the test asks that they agree, whatever the rules for cutting and trimming are.
TEST_F(module_agreement, reported_values_are_what_the_module_holds_after_start_up) {
    // Values at the edges of the reading rules: 90 characters, a number with a letter after it,
    // quotes with spaces inside, a value that begins like a comment, a second = sign, and flags
    // that are not written Yes.
    const std::string odd = "MsgFile_3 = " + std::string(90, 'm') +
                            "\nLangDesc_3 = Portuguese\nAllowDrop_2 = files\n"
                            "MsgArea = 12a\nMsgFrom = \"  Sam  \"\nMsgSubject = ; not a comment\nMsgPrivate = \"Yes \"\n"
                            "LogToPB = Yes\nAddToTrashcan = YES\nExpire = 1\nRunSDKFile = Yes\nSDKDataLine = x=y\n"
                            "LocalHangUp = Yes\n";
    const struct {
        const char *name;
        std::string ini;
    } cases[] = {{"the demo's file", demo_ini},
                 {"odd values", odd},
                 {"negative area and cut numbers", "MsgArea = -32768\nMsgFile_1 = A\nmsgfile_1 = B\n"},
                 {"empty file", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        directory.write("QUENLOW.INI", c.ini);
        const CheckReport report = check();
        start_module();
        const std::map<std::string, std::string> fields = module_fields();
        // Together with the lookup of each row's key this leaves no field of the module out of the
        // comparison, as long as no key has two rows.
        ASSERT_EQ(report.rows.size(), fields.size());
        for (const quenlow_check::KeyRow &row : report.rows) {
            SCOPED_TRACE(row.key);
            ASSERT_EQ(fields.count(row.key), 1u);
            EXPECT_EQ(row.module_value, fields.at(row.key));
        }
        // LocalHangUp as reported decides whether the module installed its key handler.
        const bool key_handler = std::any_of(host.handlers.begin(), host.handlers.end(),
                                             [](const FakeHost::Registration &r) { return r.kind == 6; });
        const auto local_hang_up = std::find_if(report.rows.begin(), report.rows.end(),
                                                [](const quenlow_check::KeyRow &row) { return row.key == "LocalHangUp"; });
        ASSERT_NE(local_hang_up, report.rows.end());
        // With LocalHangUp off the module needs the handler to see the sysop's hang-up key; with
        // it on there must be none.
        EXPECT_EQ(key_handler, local_hang_up->module_value == "0");
    }
}

TEST_F(module_agreement, callers_whose_language_matches_nothing_get_the_file_the_report_names) {
    directory.write("QUENLOW.INI", replaced(demo_ini, "LangDesc_2 = Dutch", "LangDesc_2 = dutch"));
    const CheckReport report = check();
    const std::vector<Finding> warnings = warnings_of(report);
    ASSERT_EQ(warnings.size(), 1u) << described(warnings);
    ASSERT_NE(warnings[0].message.find("they get MsgFile_1's message, ENGLISH.MSG"), std::string::npos);

    start_module();
    // The host runs a session in the system directory, where the message files are.
    struct WorkingDirectory {
        // Member initialisers run before the constructor's body, so this holds the old directory.
        // The destructor goes back to it even when an ASSERT leaves the test early, which matters
        // because the working directory belongs to the whole process.
        std::filesystem::path previous = std::filesystem::current_path();
        explicit WorkingDirectory(const std::string &path) { std::filesystem::current_path(path); }
        ~WorkingDirectory() { std::filesystem::current_path(previous); }
    } in_system_directory(directory.path());
    // "Dutch" gets the English text, as the report says, while "dutch" matches the entry and gets
    // the Dutch one, which shows that entry 2 still works. first_line stops before the caller's
    // name.
    const struct {
        const char *language, *first_line;
    } callers[] = {{"Dutch", "Dear "}, {"dutch", "Beste "}, {"English", "Dear "}};
    for (const auto &caller : callers) {
        SCOPED_TRACE(caller.language);
        host.calls.clear();
        host.setUserText(PEX_USER_NAME, PEX_USER_NAME_SIZE, "Anna de Vries");
        host.setUserText(PEX_USER_LANGUAGE, PEX_USER_LANGUAGE_SIZE, caller.language);
        // FILES is not an allowed menu, so the handler goes on to post a message; in GOODBYE it
        // would leave the caller alone.
        host.setMenuName("FILES");
        host.setTextF("Anna");
        ASSERT_EQ(OnCarrierLost(), 1);
        const std::vector<std::string> begun = host.callsOf("MsgBegin");
        ASSERT_EQ(begun.size(), 1u);
        EXPECT_EQ(begun[0].rfind(std::string("MsgBegin \"") + caller.first_line, 0), 0u) << begun[0];
    }
}

} // namespace
