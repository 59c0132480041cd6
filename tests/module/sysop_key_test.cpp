// Tests of the sysop-key handler: which key codes it takes, the withdraw-log-hang-up order
// of Alt-H, and, through the fake host's events, that a withdrawn carrier handler stays away.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/start/ModuleMain.h"
#include "tests/module/ModuleFixture.h"

namespace {

using module_sysop_key = ModuleFixture;

// The number and handler are those of the carrier handler's installation, InstallHandler 7
// OnCarrierLost.
const std::string Withdraw = "RemoveHandler 7 OnCarrierLost header";

TEST_F(module_sysop_key, only_alt_h_is_taken) {
    struct Case {
        const char* name;
        std::uint16_t key;
        std::int16_t expected;
    };
    // The high byte is the scan code, the low byte the character. All of H's codes share 0x23, so
    // the handler has to compare the whole value: 0x2368 is a plain h, and 0x0023 has the bytes
    // the wrong way round.
    const Case cases[] = {
        {"Alt-H", 0x2300, 1},   {"h", 0x2368, 0},
        {"Shift-H", 0x2348, 0}, {"Ctrl-H", 0x2308, 0},
        {"Alt-J", 0x2400, 0},   {"scan code low", 0x0023, 0},
        {"no key", 0x0000, 0},  {"Alt-H with a character", 0x2301, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Logging is on, so a key wrongly taken would leave a log call as well.
        loadSettings({{"LogToPB", "Yes"}});

        EXPECT_EQ(OnSysopKey(c.key), c.expected);
        if (c.expected == 0) {
            EXPECT_TRUE(host.calls.empty());
        } else {
            EXPECT_EQ(host.callsOf("HangUp").size(), 1u);
        }
    }
}

TEST_F(module_sysop_key, alt_h_withdraws_then_logs_then_hangs_up) {
    loadSettings({{"LogToPB", "Yes"}});
    host.setMenuName("Main Menu");

    EXPECT_EQ(OnSysopKey(0x2300), 1);
    // The comparison is by position. The withdrawal must come first, since the hang-up itself
    // drops the carrier and would otherwise set off the carrier handler.
    EXPECT_EQ(
        host.calls,
        (std::vector<std::string>{
            Withdraw,
            R"(Log 0 "Vardell %s \xFE Sysop pressed [ALT][H] in %s!" => "Vardell 1.2 \xFE Sysop pressed [ALT][H] in Main Menu!")",
            "HangUp",
        }));
}

TEST_F(module_sysop_key, alt_h_without_log_withdraws_and_hangs_up) {
    loadSettings({{"LogToPB", "No"}});

    EXPECT_EQ(OnSysopKey(0x2300), 1);
    EXPECT_EQ(host.calls, (std::vector<std::string>{Withdraw, "HangUp"}));
}

TEST_F(module_sysop_key, withdrawn_carrier_handler_is_never_installed_again) {
    directory.write("QUENLOW.INI", "");
    char name[] = "QUENLOW";
    char* argv[] = {name, nullptr};
    // A real start, so that the host holds both handlers and its events reach them as in use.
    ASSERT_EQ(ModuleMain(1, argv), -1);

    EXPECT_TRUE(host.pressKey(0x2300));
    EXPECT_TRUE(host.dropCarrier().empty()) << "the hang-up must not reach the carrier handler";
    // A second Alt-H runs the full sequence again, withdrawal included, which is why two of each
    // are expected below.
    EXPECT_TRUE(host.pressKey(0x2300));
    EXPECT_FALSE(host.pressKey(0x2368));
    EXPECT_EQ(host.callsOf("RemoveHandler"), (std::vector<std::string>{Withdraw, Withdraw}));
    EXPECT_EQ(host.callsOf("HangUp").size(), 2u);
    // Both installations come from ModuleMain; the key presses added none.
    EXPECT_EQ(host.callsOf("InstallHandler").size(), 2u);
}

TEST_F(module_sysop_key, local_hang_up_leaves_alt_h_to_the_host_and_the_carrier_handler_in_place) {
    directory.write("QUENLOW.INI", "");
    host.ini = {{"LocalHangUp", "Yes"}};
    char name[] = "QUENLOW";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(ModuleMain(1, argv), -1);
    // Drops the calls of the start, so that the check below sees only what the key press causes.
    host.calls.clear();

    // False means that no handler took the key: with LocalHangUp = Yes none was installed for it.
    EXPECT_FALSE(host.pressKey(0x2300));
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.dropCarrier(), std::vector<std::int16_t>{1});
}

} // namespace
