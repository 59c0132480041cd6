// Tests of the module's start: its three ends, the missing-file screen as a transcript,
// which handlers are installed in which order, and system directories of every length.
#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/start/ModuleMain.h"
#include "tests/module/ModuleFixture.h"
#include "tests/support/ModuleVersion.h"

namespace {

using module_start = ModuleFixture;

// ModuleMain called as the host calls it: argv[0] the module's name, argv[argc] null.
std::int16_t RunModule(std::vector<std::string> arguments) {
    // The name goes in first, so the count passed to ModuleMain includes it: RunModule({}) calls
    // with argc 1, RunModule({"now", "off"}) with argc 3.
    arguments.insert(arguments.begin(), "QUENLOW");
    std::vector<char*> argv;
    // The pointers lead into the strings held by arguments, so that vector must not grow or shrink
    // after this loop; this is why the insertion comes first.
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // The closing null goes on argv alone. The count is taken from arguments, so it leaves the
    // null out, as in main.
    argv.push_back(nullptr);
    return ModuleMain(static_cast<std::int16_t>(arguments.size()), argv.data());
}

// The calls of the missing-file screen, naming shownPath.
std::vector<std::string> MissingFileScreen(const std::string& shownPath) {
    // Each entry is one recorded host call; a Print shows its format, then after => the text it
    // produced. In the raw strings \n and \xC4 stay spelled out as backslash sequences, which is
    // how the fake host records them. shownPath goes through FakeHost::Quoted to get the same
    // spelling.
    return {
        R"(SetColor 0x0F)",
        std::string(R"(Print "\nQuenlow %s" => "\nQuenlow )") + QUENLOW_VERSION + R"(")",
        R"(SetColor 0x07)",
        R"(Print " \xC4\xC4 " => " \xC4\xC4 ")",
        R"(SetColor 0x0F)",
        R"(Print "Keeps callers from dropping carrier to dodge the rules" => "Keeps callers from dropping carrier to dodge the rules")",
        R"(SetColor 0x07)",
        R"(Print "\n\nWarning! The Sysop installed this PEX incorrect.\n" => "\n\nWarning! The Sysop installed this PEX incorrect.\n")",
        R"(Print "The file " => "The file ")",
        R"(SetColor 0x0F)",
        R"(Print "%s" => )" + FakeHost::Quoted(shownPath),
        R"(SetColor 0x07)",
        R"(Print " has not been found.\n\n" => " has not been found.\n\n")",
        R"(SetColor 0x07)",
        R"(Print "Press [" => "Press [")",
        R"(SetColor 0x0F)",
        R"(Print "ENTER" => "ENTER")",
        R"(SetColor 0x07)",
        R"(Print "] to continue." => "] to continue.")",
        R"(WaitKey "\r" => "\r")",
        R"(KeyOut 13)",
        R"(Print "\f" => "\f")",
    };
}

// Only the exact words off and OFF, as the first argument, end the start. Mixed case, a longer
// word or a later position count as an ordinary start.
TEST_F(module_start, off_ends_at_once_and_anything_else_starts) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool endsAtOnce;
    };
    const Case cases[] = {
        {"off", {"off"}, true},
        {"OFF", {"OFF"}, true},
        {"Off differs in case", {"Off"}, false},
        {"oFF differs in case", {"oFF"}, false},
        {"offline is longer", {"offline"}, false},
        {"off only as second argument", {"now", "off"}, false},
        {"empty first argument", {""}, false},
        {"no argument", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one fixture. Without a reset the calls of one case would add to the
        // next, and the exact counts below would no longer hold.
        reset();
        // An empty file is enough for the module to start. It is needed in the off cases too: a
        // missing file also returns 0, so the file has to be there for the 0 to come from the
        // argument.
        directory.write("QUENLOW.INI", "");
        const std::int16_t result = RunModule(c.arguments);
        if (c.endsAtOnce) {
            EXPECT_EQ(result, 0);
            // The missing-file end returns 0 as well; the empty call list is what tells this end
            // from that one.
            EXPECT_TRUE(host.calls.empty());
        } else {
            EXPECT_EQ(result, -1);
            // The empty file gives no setting a value, yet all 40 are asked for. LocalHangUp is
            // therefore not Yes, and both handlers are installed.
            EXPECT_EQ(host.callsOf("ReadIniValue").size(), 40u);
            EXPECT_EQ(host.callsOf("InstallHandler").size(), 2u);
        }
    }
}

TEST_F(module_start, missing_file_shows_the_warning_and_waits_for_enter) {
    // The first three keys must be passed over, the line feed among them; '\r' ends the wait, and
    // 'y' is there to show that nothing more is taken.
    host.keys = {'x', ' ', '\n', '\r', 'y'};

    EXPECT_EQ(RunModule({}), 0);

    EXPECT_EQ(host.calls, MissingFileScreen(configurationPath()));
    // The transcript above holds the calls with their colours; this is the bare text the same
    // calls leave on the screen, in one piece.
    EXPECT_EQ(host.screen, "\nQuenlow " QUENLOW_VERSION " \xC4\xC4 Keeps callers from dropping carrier to dodge the rules"
                           "\n\nWarning! The Sysop installed this PEX incorrect.\n"
                           "The file " +
                               configurationPath() +
                               " has not been found.\n\n"
                               "Press [ENTER] to continue.\f");
    EXPECT_EQ(host.keys, std::deque<char>{'y'}) << "the wait ends at the first Enter";
}

TEST_F(module_start, system_directory_without_separator_is_glued_to_the_file_name) {
    // The directory is given without its closing slash, and the module adds none: "/sys" and
    // "QUENLOW.INI" become "/sysQUENLOW.INI".
    host.setSysPath(directory.path() + "/sys");
    host.keys = {'\r'};
    EXPECT_EQ(RunModule({}), 0);
    EXPECT_EQ(host.calls, MissingFileScreen(directory.path() + "/sysQUENLOW.INI"));

    // The second half puts a file under the glued name and expects a normal start, so the name is
    // used for opening the file and not just shown in the warning.
    reset();
    host.setSysPath(directory.path() + "/sys");
    directory.write("sysQUENLOW.INI", "");
    EXPECT_EQ(RunModule({}), -1);
    EXPECT_EQ(host.callsOf("ReadIniValue").front(),
              "ReadIniValue " + FakeHost::Quoted(directory.path() + "/sysQUENLOW.INI") + " \"MsgFile_1\" 80");
}

TEST_F(module_start, settings_are_read_before_the_key_handler_then_the_carrier_handler) {
    struct Case {
        const char* name;
        const char* localHangUp; // null: the key is absent
        std::vector<std::string> installs;
    };
    // The key handler (6) comes before the carrier handler (7), and the comparison below is by
    // position, so the order is part of what is tested.
    const std::vector<std::string> both = {"InstallHandler 6 OnSysopKey header", "InstallHandler 7 OnCarrierLost header"};
    // Only the exact spelling Yes leaves the key handler out. Another case, a trailing blank, an
    // empty value and an absent key all count as not Yes.
    const Case cases[] = {
        {"Yes installs no key handler", "Yes", {"InstallHandler 7 OnCarrierLost header"}},
        {"yes", "yes", both},
        {"YES", "YES", both},
        {"Yes with a blank", "Yes ", both},
        {"empty value", "", both},
        {"absent key, empty file", nullptr, both},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        directory.write("QUENLOW.INI", "");
        // A null leaves the key out of the settings altogether, which keeps that case apart from
        // the one with an empty value.
        if (c.localHangUp != nullptr)
            host.ini["LocalHangUp"] = c.localHangUp;

        EXPECT_EQ(RunModule({}), -1);

        // This has to stop the test when it fails: the loop and the begin() + 40 below rely on at
        // least 40 calls. With Yes the total is 41, otherwise 42.
        ASSERT_EQ(host.calls.size(), 40 + c.installs.size());
        // The first 40 calls must all be reads, so no handler is installed before the last setting
        // is in. rfind with position 0 matches only at the start of the text.
        for (std::size_t read = 0; read < 40; ++read)
            EXPECT_EQ(host.calls[read].rfind("ReadIniValue ", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(host.calls.begin() + 40, host.calls.end()), c.installs);
    }
}

TEST_F(module_start, long_system_directory_is_used_whole) {
    // Three names of 60 and two slashes make 182 characters, before the scratch directory in front
    // and the file name behind are added.
    const std::string deep = std::string(60, 'a') + "/" + std::string(60, 'b') + "/" + std::string(60, 'c');
    const std::string longSysPath = directory.path() + "/" + deep + "/";
    directory.write(deep + "/QUENLOW.INI", "");
    host.setSysPath(longSysPath);
    // AddToTrashcan makes the carrier handler write a file, which shows the path in use after the
    // start as well.
    host.ini = {{"AddToTrashcan", "Yes"}, {"LocalHangUp", "Yes"}};

    ASSERT_EQ(RunModule({}), -1);
    EXPECT_EQ(host.callsOf("ReadIniValue").back(),
              "ReadIniValue " + FakeHost::Quoted(longSysPath + "QUENLOW.INI") + " \"LocalHangUp\" 5");

    // The one entry is the result of the carrier handler, run here after ModuleMain has returned.
    // It must still have the whole directory to reach TRASHCAN.CTL beside the settings file.
    EXPECT_EQ(host.dropCarrier(), std::vector<std::int16_t>{1});
    EXPECT_EQ(directory.read(deep + "/TRASHCAN.CTL"), "ANN SMITH\n");
}

TEST_F(module_start, path_longer_than_the_platform_allows_counts_as_missing) {
    // The slash and the 11 characters of QUENLOW.INI come on top of the full capacity, so the path
    // is 12 characters over it.
    host.setSysPath(std::string(PlatformPathCapacity, 'd') + "/");
    host.keys = {'\r'};

    EXPECT_EQ(RunModule({}), 0);
    // No read and no installation: the module takes the missing-file end and does not go on with a
    // shortened path.
    EXPECT_TRUE(host.callsOf("ReadIniValue").empty());
    EXPECT_TRUE(host.callsOf("InstallHandler").empty());
    EXPECT_EQ(host.callsOf("WaitKey"), std::vector<std::string>{R"(WaitKey "\r" => "\r")"});
}

TEST_F(module_start, services_the_host_does_not_offer_are_skipped) {
    // The module reaches the host through this table, so with each entry null every service it
    // would call is absent.
    std::fill(std::begin(pex_header.services), std::end(pex_header.services), nullptr);

    // The first run has to come before the file is written, as it covers the missing-file end.
    EXPECT_EQ(RunModule({}), 0) << "missing file, no screen service, no key service";
    directory.write("QUENLOW.INI", "");
    EXPECT_EQ(RunModule({}), -1);
    // With no install service the host knows no handlers, so both are called directly. They still
    // return 1.
    EXPECT_EQ(OnSysopKey(0x2300), 1);
    EXPECT_EQ(OnCarrierLost(), 1);
    EXPECT_TRUE(host.calls.empty());
}

} // namespace
