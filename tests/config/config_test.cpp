// pexhost.ini: a full file read back, the defaults, the splitting of module arguments,
// and the exact message that each kind of mistake gives.
#include "pexhost/config/HostConfig.h"
#include "pexhost/config/SystemFile.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pexhost {
namespace {

namespace fs = std::filesystem;

// Two tests use this text: one parses it directly, the other writes it to disk and loads it. Its
// lines end in CR LF, and the expected values hold no CR. Section names and keys vary in case, and
// [Area] and [Module] come twice, each time opening a new entry. "Fran\x87" and "ais" are separate
// literals because a hex escape takes as many hex digits as follow, so the "a" would become part
// of it. "..jam" merely begins with two dots and is not a ".." component, so that path is
// accepted.
const std::string full_file = "; pexhost.ini: the host's configuration\r\n"
                              "[System]\r\n"
                              "Name = Demo BBS\r\n"
                              "Sysop = \"Sam Sysop\"\r\n"
                              "Languages = English, Dutch ,Fran\x87"
                              "ais\r\n"
                              "Nodes = 1000\r\n"
                              "IdleTimeout = 0\r\n"
                              "LockWait = 250\r\n"
                              "LogFile = /var/log/pexhost.log\r\n"
                              "UserBase = data/users.db\r\n"
                              "MenuFile = MAIN.INI\r\n"
                              "\r\n"
                              "[Area]\r\n"
                              "Number = 12\r\n"
                              "Name = Local sysop mail\r\n"
                              "Base = msgbase/sysop\r\n"
                              "[area]\r\n"
                              "BASE = /srv/bbs/..jam/net\r\n"
                              "number = 0\r\n"
                              "name = Net\r\n"
                              "ReadEveryHeader = yes\r\n"
                              "[Module]\r\n"
                              "Name = QUENLOW\r\n"
                              "Arguments = first \"second arg\"\r\n"
                              "[MODULE]\r\n"
                              "Name = Other_mod-2\r\n";

TEST(host_config, a_full_file_is_read_back) {
    HostConfig config;
    const Status status = parse_host_config(full_file, "pexhost.ini", config);
    // ASSERT stops the test here and prints the parser's message; the checks below would only
    // repeat the failure.
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(config.system_name, "Demo BBS");
    EXPECT_EQ(config.sysop_name, "Sam Sysop");
    // The blanks around the commas are dropped, including the one before the comma in "Dutch ,".
    EXPECT_EQ(config.languages, (std::vector<std::string>{"English", "Dutch",
                                                          "Fran\x87"
                                                          "ais"}));
    EXPECT_EQ(config.nodes, 1000);
    EXPECT_EQ(config.idle_timeout_seconds, 0);
    EXPECT_EQ(config.lock_wait_milliseconds, 250);
    EXPECT_EQ(config.log_file, "/var/log/pexhost.log");
    EXPECT_EQ(config.user_base, "data/users.db");
    EXPECT_EQ(config.menu_file, "MAIN.INI");
    // The size is asserted before areas[0] and areas[1] are read, as indexing past the end of a
    // vector is undefined. The entries keep the file's order: area 12 comes before area 0.
    ASSERT_EQ(config.areas.size(), 2u);
    EXPECT_EQ(config.areas[0].number, 12);
    EXPECT_EQ(config.areas[0].name, "Local sysop mail");
    EXPECT_EQ(config.areas[0].base_path, "msgbase/sysop");
    EXPECT_EQ(config.areas[1].number, 0);
    EXPECT_EQ(config.areas[1].name, "Net");
    EXPECT_EQ(config.areas[1].base_path, "/srv/bbs/..jam/net");
    // The first area leaves ReadEveryHeader out and gets false. A setting belongs to its own
    // section and does not carry over between areas.
    EXPECT_FALSE(config.areas[0].read_every_header);
    EXPECT_TRUE(config.areas[1].read_every_header);
    ASSERT_EQ(config.modules.size(), 2u);
    EXPECT_EQ(config.modules[0].name, "QUENLOW");
    // Blanks separate arguments, but the quotes keep "second arg" together and are themselves
    // dropped.
    EXPECT_EQ(config.modules[0].arguments, (std::vector<std::string>{"first", "second arg"}));
    EXPECT_EQ(config.modules[1].name, "Other_mod-2");
    EXPECT_TRUE(config.modules[1].arguments.empty());

    // The lookup goes by the area's number, not by its position: area 0 is the second entry. Zero
    // is an ordinary area number, and a number that no area has gives a null pointer, as 13 does
    // below.
    ASSERT_NE(config.find_area(0), nullptr);
    EXPECT_EQ(config.find_area(0)->name, "Net");
    EXPECT_EQ(config.find_area(12)->base_path, "msgbase/sysop");
    EXPECT_EQ(config.find_area(13), nullptr);
}

// The texts callers see may be written in UTF-8 by a sysop's editor or in CP437 as the
// modules' files are: both come out CP437, while file names keep their bytes.
TEST(host_config, names_in_utf8_or_cp437_are_cp437_and_paths_stay_bytes) {
    const struct {
        // The rows spell the same names in two encodings: é is C3 A9 in UTF-8 and 82 in CP437, ö
        // is C3 B6 and 94, ç is C3 A7 and 87. The log file has the same UTF-8 bytes in both rows.
        std::string name, sysop, language, area, log_file;
    } cases[] = {
        {"Caf\xC3\xA9 Noir", "Bj\xC3\xB6rn",
         "Fran\xC3\xA7"
         "ais",
         "N\xC3\xA9t", "j\xC3\xA9.log"},
        {"Caf\x82 Noir", "Bj\x94rn",
         "Fran\x87"
         "ais",
         "N\x82t", "j\xC3\xA9.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostConfig config;
        // One file carries all five values, so the system's name, the sysop's, a language and an
        // area's name are each seen to be converted.
        const Status read = parse_host_config("[System]\nName = " + c.name + "\nSysop = " + c.sysop +
                                                  "\nLanguages = English, " + c.language + "\nLogFile = " + c.log_file +
                                                  "\n[Area]\nNumber = 1\nName = " + c.area + "\nBase = msgbase/net\n",
                                              "pexhost.ini", config);
        ASSERT_TRUE(read.ok()) << read.message();
        // These expectations are the same for both rows. A name already in CP437 must pass through
        // unchanged, without a second conversion.
        EXPECT_EQ(config.system_name, "Caf\x82 Noir");
        EXPECT_EQ(config.sysop_name, "Bj\x94rn");
        EXPECT_EQ(config.languages, (std::vector<std::string>{"English", "Fran\x87"
                                                                         "ais"}));
        ASSERT_EQ(config.areas.size(), 1u);
        EXPECT_EQ(config.areas[0].name, "N\x82t");
        // Converted like the names, this would have come out as "j\x82.log", which names a
        // different file on disk.
        EXPECT_EQ(config.log_file, "j\xC3\xA9.log");
    }
}

TEST(host_config, settings_left_out_keep_their_defaults) {
    HostConfig config;
    // The section and keys are written in other cases than usual. "Languages =" is allowed to be
    // empty and gives an empty list, whereas an empty LogFile is refused in the table of mistakes
    // below.
    const Status status = parse_host_config("[system]\nNAME = X\nsysop = Y\nLanguages =\n", "pexhost.ini", config);
    ASSERT_TRUE(status.ok()) << status.message();
    // Comparing with a fresh HostConfig lets these checks follow a changed default; the lock wait
    // alone is pinned to a number here.
    const HostConfig defaults;
    EXPECT_EQ(config.nodes, defaults.nodes);
    EXPECT_EQ(config.idle_timeout_seconds, defaults.idle_timeout_seconds);
    EXPECT_EQ(config.lock_wait_milliseconds, 30000);
    EXPECT_EQ(config.log_file, defaults.log_file);
    EXPECT_EQ(config.user_base, defaults.user_base);
    EXPECT_EQ(config.menu_file, defaults.menu_file);
    EXPECT_TRUE(config.languages.empty());
    EXPECT_TRUE(config.areas.empty());
    EXPECT_TRUE(config.modules.empty());
}

TEST(host_config, the_node_limits_have_safe_defaults_and_are_checked) {
    const HostConfig defaults;
    EXPECT_EQ(defaults.login_timeout_seconds, 60);
    EXPECT_EQ(defaults.idle_warning_seconds, (std::vector<int>{60, 10}));
    EXPECT_FALSE(defaults.idle_drops_carrier);
    EXPECT_EQ(defaults.nodes_per_address, 2);
    EXPECT_EQ(defaults.disk_reserve_megabytes, 16);
    // The setting counts days and the function seconds: 180 days are 15552000 seconds.
    EXPECT_EQ(defaults.name_hold_seconds(), 180 * 86400);
    EXPECT_EQ(defaults.listen_backlog, 0);

    const std::string system = "[System]\nName = Demo BBS\nSysop = Sam Sysop\n";
    HostConfig config;
    // Several values sit on the edge of their range: 5 is the shortest login timeout, 1 the fewest
    // nodes per address, and 0 the least for the disk reserve and the name hold. "dropcarrier"
    // shows that the word's case does not matter.
    const Status read = parse_host_config(system + "LoginTimeout = 5\nIdleWarnings = 120, 30 ,5\n"
                                                   "IdleHangUp = dropcarrier\nNodesPerAddress = 1\n"
                                                   "DiskReserve = 0\nNameHoldDays = 0\nListenBacklog = 4096\n",
                                          "pexhost.ini", config);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(config.login_timeout_seconds, 5);
    EXPECT_EQ(config.idle_warning_seconds, (std::vector<int>{120, 30, 5}));
    EXPECT_TRUE(config.idle_drops_carrier);
    EXPECT_EQ(config.nodes_per_address, 1);
    EXPECT_EQ(config.disk_reserve_megabytes, 0);
    EXPECT_EQ(config.name_hold_seconds(), 0);
    EXPECT_EQ(config.listen_backlog, 4096);
    // The config still holds 120, 30, 5 and true from the parse above, so both settings must
    // overwrite what is there. An empty IdleWarnings gives no warnings at all, which differs from
    // leaving it out and getting 60 and 10.
    ASSERT_TRUE(parse_host_config(system + "IdleWarnings =\nIdleHangUp = LogOff\n", "pexhost.ini", config).ok());
    EXPECT_TRUE(config.idle_warning_seconds.empty());
    EXPECT_FALSE(config.idle_drops_carrier);

    // The IdleWarnings rows share this long text; they leave expected empty and the check below
    // fills it in.
    const std::string warnings = "expected seconds before an idle hang-up, largest first, each from 1 to 3600, "
                                 "e.g. IdleWarnings = 60, 10 (empty for none)";
    struct Case {
        // Expected is the message's tail without the word "expected", which the check adds. The
        // refused warnings are a rising pair, an equal pair, a trailing comma, values outside 1 to
        // 3600, and a list of five. The five are in range and falling, so it is their number that
        // is refused, while three passed above.
        std::string line, expected;
    } cases[] = {
        {"LoginTimeout = 4", "a whole number of seconds from 5 to 3600"},
        {"LoginTimeout = 0", "a whole number of seconds from 5 to 3600"},
        {"LoginTimeout = 3601", "a whole number of seconds from 5 to 3600"},
        {"IdleWarnings = 10, 60", ""},
        {"IdleWarnings = 60, 60", ""},
        {"IdleWarnings = 60,", ""},
        {"IdleWarnings = 0", ""},
        {"IdleWarnings = 4000", ""},
        {"IdleWarnings = 50, 40, 30, 20, 10", ""},
        {"IdleHangUp = Yes", "LogOff or DropCarrier"},
        {"NodesPerAddress = 0", "a whole number from 1 to 250"},
        {"DiskReserve = -1", "a whole number of MiB from 0 to 1048576, 0 for none"},
        {"DiskReserve = 16 MB", "a whole number of MiB from 0 to 1048576, 0 for none"},
        {"NameHoldDays = -1", "a whole number of days from 0 to 36500, 0 for none"},
        {"NameHoldDays = 36501", "a whole number of days from 0 to 36500, 0 for none"},
        {"NameHoldDays = 180d", "a whole number of days from 0 to 36500, 0 for none"},
        {"ListenBacklog = -1", "a whole number from 0 to 1048576, 0 for the system's largest"},
        {"ListenBacklog = 1048577", "a whole number from 0 to 1048576, 0 for the system's largest"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const Status status = parse_host_config(system + c.line + "\n", "pexhost.ini", config);
        // For "LoginTimeout = 4" this builds "pexhost.ini:4: LoginTimeout = 4: expected a whole
        // number of seconds from 5 to 3600". The conditional needs its parentheses, because +
        // binds tighter than ?: and would otherwise become part of the condition.
        EXPECT_EQ(status.message(),
                  "pexhost.ini:4: " + c.line + ": " + (c.expected.empty() ? warnings : "expected " + c.expected));
    }
}

// The login slots: by default twice the nodes and at least 32, each login sure of its slot for
// 20 seconds; both read from [Logins] and checked.
TEST(host_config, login_slots_follow_the_nodes_unless_set_and_are_checked) {
    const HostConfig defaults;
    // Zero is not a count of slots but the mark for deriving it from the nodes, as the table below
    // does.
    EXPECT_EQ(defaults.logins.login_slots, 0);
    EXPECT_EQ(defaults.logins.login_slot_seconds, 20);
    const struct {
        // With set at 0 the result is the larger of 32 and twice the nodes: 16 nodes give 32, 17
        // give 34 and 250 give 500. A number set by the sysop is taken as it is, even below 32: 5
        // slots for 4 nodes stay 5.
        int set, nodes, slots;
    } sizes[] = {{0, 1, 32}, {0, 4, 32}, {0, 16, 32}, {0, 17, 34}, {0, 250, 500}, {5, 4, 5}, {1000, 250, 1000}};
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size.set) + " for " + std::to_string(size.nodes) + " nodes");
        LoginSettings settings;
        settings.login_slots = size.set;
        EXPECT_EQ(login_slots_for(settings, size.nodes), size.slots);
    }

    const std::string system = "[System]\nName = Demo BBS\nSysop = Sam Sysop\n[Logins]\n";
    HostConfig config;
    const Status read = parse_host_config(system + "LoginSlots = 8\nLoginSlotTime = 5\n", "pexhost.ini", config);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(config.logins.login_slots, 8);
    EXPECT_EQ(config.logins.login_slot_seconds, 5);
    // The slots are tried just outside 0 to 1000 and the time just outside 1 to 3600. "20s" is
    // refused because this setting takes a bare number, unlike the durations of [Refusals].
    for (const char *line :
         {"LoginSlots = -1", "LoginSlots = 1001", "LoginSlotTime = 0", "LoginSlotTime = 3601", "LoginSlotTime = 20s"}) {
        SCOPED_TRACE(line);
        const Status refused = parse_host_config(system + line + "\n", "pexhost.ini", config);
        // Searching backwards from position 0 can match at the very start or not at all, so this
        // asks whether the message begins with the given text. The wording after "expected " is
        // left open, and a failure prints the whole message.
        EXPECT_EQ(refused.message().rfind(std::string("pexhost.ini:5: ") + line + ": expected ", 0), 0u)
            << refused.message();
    }
}

// The editor's limits: defaults without [Editor], each key read at its bounds and refused one past.
TEST(host_config, editor_limits_have_defaults_and_are_checked_at_their_bounds) {
    const HostConfig defaults;
    EXPECT_EQ(defaults.editor.max_lines, 200);
    EXPECT_EQ(defaults.editor.max_bytes, 16000);
    EXPECT_EQ(defaults.editor.messages_per_call, 5);
    EXPECT_EQ(defaults.editor.messages_per_hour, 10);

    const std::string system = "[System]\nName = Demo BBS\nSysop = Sam Sysop\n[Editor]\n";
    HostConfig config;
    // Each value is the last one accepted at its end of the range: 1 line, 1000000 bytes, 0
    // messages per call and 10000 per hour.
    const Status read = parse_host_config(
        system + "MaxLines = 1\nMaxBytes = 1000000\nMessagesPerCall = 0\nMessagesPerHour = 10000\n", "pexhost.ini",
        config);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(config.editor.max_lines, 1);
    EXPECT_EQ(config.editor.max_bytes, 1000000);
    EXPECT_EQ(config.editor.messages_per_call, 0);
    EXPECT_EQ(config.editor.messages_per_hour, 10000);
    // 0 and 10001 lines fall on either side of the range, and 79 and 1000001 bytes do the same.
    // The last row is no number at all.
    for (const char *line : {"MaxLines = 0", "MaxLines = 10001", "MaxBytes = 79", "MaxBytes = 1000001",
                             "MessagesPerCall = -1", "MessagesPerHour = 10001", "MaxLines = many"}) {
        SCOPED_TRACE(line);
        const Status refused = parse_host_config(system + line + "\n", "pexhost.ini", config);
        EXPECT_EQ(refused.message().rfind(std::string("pexhost.ini:5: ") + line + ": expected ", 0), 0u)
            << refused.message();
    }
    const Status twice = parse_host_config(system + "[Editor]\n", "pexhost.ini", config);
    EXPECT_EQ(twice.message(), "pexhost.ini:5: [Editor]: expected one [Editor] only (the first is on line 4)");
}

TEST(host_config, refusals_last_unless_a_lift_time_is_set) {
    const HostConfig defaults;
    // An empty lift_after means that a refusal is not lifted by time. It is an optional rather
    // than a number because parse_duration refuses a length of zero.
    EXPECT_FALSE(defaults.refusals.lift_after.has_value());
    EXPECT_TRUE(defaults.refusals.restore_level);
    EXPECT_FALSE(defaults.refusals.increase);

    const std::string system = "[System]\nName = Demo BBS\nSysop = Sam Sysop\n[Refusals]\n";
    HostConfig config;
    // The settings differ from their defaults, so a key that was read but not stored would show.
    // "30d" becomes 2592000 seconds and "2w" becomes 1209600.
    const Status read = parse_host_config(system + "Lift = 30d\nRestoreLevel = no\nIncrease = Double\n"
                                                   "LongestLift = 2w\n",
                                          "pexhost.ini", config);
    ASSERT_TRUE(read.ok()) << read.message();
    EXPECT_EQ(config.refusals.lift_after, std::optional<int64_t>(30 * 86400));
    EXPECT_FALSE(config.refusals.restore_level);
    EXPECT_TRUE(config.refusals.increase);
    EXPECT_EQ(config.refusals.longest, std::optional<int64_t>(14 * 86400));

    const struct {
        const char *text;
        // A bare number counts seconds, the unit may be a capital, and blanks around the whole are
        // ignored: " 2w " is 2 * 7 * 86400 = 1209600. Zero, a missing number, a sign and a
        // fraction are refused. "40000d" is well formed and its 3456000000 seconds would fit
        // int64_t, so it is not the result type that rules it out.
        std::optional<int64_t> seconds;
    } durations[] = {
        {"45", 45},
        {"45s", 45},
        {"90m", 5400},
        {"12h", 43200},
        {"1D", 86400},
        {" 2w ", 1209600},
        {"0d", std::nullopt},
        {"", std::nullopt},
        {"d", std::nullopt},
        {"3 days", std::nullopt},
        {"-1d", std::nullopt},
        {"1.5d", std::nullopt},
        {"40000d", std::nullopt},
    };
    for (const auto &duration : durations) {
        SCOPED_TRACE(duration.text);
        EXPECT_EQ(parse_duration(duration.text), duration.seconds);
    }
    const struct {
        // Here "expected" is left out of the text and added by the check, as it is the same in
        // each message.
        std::string line, expected;
    } mistakes[] = {
        {"Lift = 30 days", "how long a refusal lasts, e.g. Lift = 30d (s, m, h, d or w), or Never"},
        {"RestoreLevel = maybe", "Yes or No"},
        {"Increase = Triple", "Double or None"},
    };
    for (const auto &mistake : mistakes) {
        SCOPED_TRACE(mistake.line);
        EXPECT_EQ(parse_host_config(system + mistake.line + "\n", "pexhost.ini", config).message(),
                  "pexhost.ini:5: " + mistake.line + ": expected " + mistake.expected);
    }
    // The config still holds the 30 days read at the start of the test, so Never has to clear the
    // time rather than leave it alone.
    ASSERT_TRUE(parse_host_config(system + "Lift = Never\n", "pexhost.ini", config).ok());
    EXPECT_FALSE(config.refusals.lift_after.has_value());
    // The check looks for a piece of the message anywhere in it, so the line number and the rest
    // of the wording are not tested here.
    EXPECT_NE(parse_host_config(system + "[Refusals]\n", "pexhost.ini", config).message().find("one [Refusals] only"),
              std::string::npos);
}

TEST(host_config, ssh_is_off_unless_listen_is_given_and_rsa_only_when_asked) {
    const std::string system = "[System]\nName = Demo BBS\nSysop = Sam Sysop\n";
    HostConfig config;
    // Without an [SSH] section the listen address is empty, which is how the configuration says
    // that SSH is off.
    ASSERT_TRUE(parse_host_config(system, "pexhost.ini", config).ok());
    EXPECT_TRUE(config.ssh.listen.empty());
    EXPECT_FALSE(config.ssh.rsa_key);
    // Key types are matched without regard to case and the blanks around the comma are dropped:
    // "ed25519 , RSA" asks for the RSA key besides the Ed25519 one.
    ASSERT_TRUE(
        parse_host_config(system + "[SSH]\nListen = 0.0.0.0:2222\nHostKeys = ed25519 , RSA\n", "pexhost.ini", config).ok());
    EXPECT_EQ(config.ssh.listen, "0.0.0.0:2222");
    EXPECT_TRUE(config.ssh.rsa_key);
    EXPECT_TRUE(config.ssh.ciphers.empty()); // the default: serve's own choice
    // The blanks around the value go, but the list itself stays one string: "a, b" keeps its inner
    // blank and is not split. Even names that are no algorithms are accepted at this stage. Keys
    // match in any case here too.
    ASSERT_TRUE(
        parse_host_config(system + "[SSH]\nkexalgorithms =  curve25519-sha256 \nMACs = a, b\n", "pexhost.ini", config).ok());
    EXPECT_EQ(config.ssh.kex_algorithms, "curve25519-sha256");
    EXPECT_EQ(config.ssh.macs, "a, b"); // names are serve's to check

    // The same help answers three different mistakes: RSA without Ed25519, an unknown type, and a
    // type given twice.
    const std::string help = "expected Ed25519, or Ed25519, RSA for an RSA key besides";
    struct Case {
        std::string text, message;
    } cases[] = {
        {"[SSH]\nHostKeys = RSA\n", "pexhost.ini:5: HostKeys = RSA: " + help},
        {"[SSH]\nHostKeys = Ed25519, DSA\n", "pexhost.ini:5: HostKeys = Ed25519, DSA: " + help},
        {"[SSH]\nHostKeys = Ed25519, Ed25519\n", "pexhost.ini:5: HostKeys = Ed25519, Ed25519: " + help},
        {"[SSH]\nPort = 22\n", "pexhost.ini:5: Port = 22: expected a key of [SSH]: Listen, HostKeys, KexAlgorithms, "
                               "Ciphers, MACs or HostKeyAlgorithms"},
        {"[SSH]\nCiphers =\n",
         "pexhost.ini:5: Ciphers = : expected ciphers, comma-separated, e.g. chacha20-poly1305@openssh.com"},
        {"[SSH]\n[ssh]\n", "pexhost.ini:5: [ssh]: expected one [SSH] only (the first is on line 4)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // The whole message is compared, so a changed wording, key list or line number in the
        // parser must be changed here too.
        EXPECT_EQ(parse_host_config(system + c.text, "pexhost.ini", config).message(), c.message);
    }
}

TEST(host_config, module_arguments_split_on_blanks_and_quotes_group) {
    struct Case {
        const char *arguments;
        // No text gives no arguments, while a pair of quotes with nothing between them gives one
        // empty argument. Quotes do not end an argument either: a"b c"d is the single argument "ab
        // cd", as no blank stands outside the quotes.
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"off", {"off"}},
        {"  a \t b  ", {"a", "b"}},
        {"first \"second arg\"", {"first", "second arg"}},
        {"\"one arg\"", {"one arg"}},
        {"\"a\" \"b\"", {"a", "b"}},
        {"a\"b c\"d", {"ab cd"}},
        {"\"\" x", {"", "x"}},
        {"\"\"", {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        HostConfig config;
        // The arguments go through the whole parser rather than through a splitting function
        // alone, so trimming of the value and removal of quotes are tested together. For "\"one
        // arg\"", the quotes must still be seen as grouping and not be stripped first, which would
        // give two arguments.
        const Status status = parse_host_config(std::string("[System]\nName = N\nSysop = S\n[Module]\nName = M\n"
                                                            "Arguments = ") +
                                                    c.arguments + "\n",
                                                "pexhost.ini", config);
        ASSERT_TRUE(status.ok()) << status.message();
        // Even without arguments the module itself must be there, and modules[0] may not be read
        // otherwise.
        ASSERT_EQ(config.modules.size(), 1u);
        EXPECT_EQ(config.modules[0].arguments, c.expected);
    }
}

TEST(host_config, each_mistake_names_the_file_the_line_and_what_is_expected) {
    // Lines 1 to 3; every case below starts on line 4.
    const std::string system = "[System]\nName = Demo BBS\nSysop = Sam Sysop\n";
    const std::string area = "[Area]\nNumber = 1\nName = Mail\nBase = msgbase/mail\n";
    struct Case {
        const char *name;
        std::string text;
        // This is the complete message. It quotes the offending line with the key as the file
        // spells it: a second "name = Other BBS" is quoted in small letters, while the help after
        // it says Name. The message about the NUL byte contains that byte itself, so its length,
        // 62, is given as well.
        std::string message;
    } cases[] = {
        {"empty file", "", "pexhost.ini: no [System] section: expected one with Name = and Sysop ="},
        {"no system section", area, "pexhost.ini: no [System] section: expected one with Name = and Sysop ="},
        {"no sysop", "[System]\nName = Demo BBS\n",
         "pexhost.ini:1: [System] has no Sysop = (the sysop's name, e.g. Sysop = Sam Sysop)"},
        {"no system name", "[System]\nSysop = Sam\n" + area,
         "pexhost.ini:1: [System] has no Name = (the system's name, e.g. Name = Demo BBS)"},
        {"empty sysop", "[System]\nName = Demo BBS\nSysop =\n",
         "pexhost.ini:3: Sysop is empty: expected the sysop's name, e.g. Sysop = Sam Sysop"},
        {"empty quoted name", "[System]\nName = \"\"\nSysop = Sam\n",
         "pexhost.ini:2: Name is empty: expected the system's name, e.g. Name = Demo BBS"},
        {"key outside a section", "Name = Demo BBS\n" + system,
         "pexhost.ini:1: Name = Demo BBS: expected it inside a section: [System], [Area] or [Module]"},
        {"unknown key", system + "Sysopname = Sam\n",
         "pexhost.ini:4: Sysopname = Sam: expected a key of [System]: Name, Sysop, Languages, Nodes, "
         "IdleTimeout, LockWait, LogFile, UserBase, MenuFile, LoginTimeout, IdleWarnings, IdleHangUp, NodesPerAddress, "
         "DiskReserve, NameHoldDays, NewUserLevel, NewUserExpireLevel or ListenBacklog"},
        {"unknown area key", system + "[Area]\nNumber = 1\nPath = x\n",
         "pexhost.ini:6: Path = x: expected a key of [Area]: Number, Name, Base, ReadLevel, WriteLevel or "
         "ReadEveryHeader"},
        {"area's header reading neither Yes nor No", system + "[Area]\nNumber = 1\nReadEveryHeader = always\n",
         "pexhost.ini:6: ReadEveryHeader = always: expected Yes or No: whether a caller's mail is found by reading "
         "every message's header (for a base another tool writes wrong receiver CRCs into) rather than through the "
         "index"},
        {"unknown section", system + "[Areas]\n",
         "pexhost.ini:4: [Areas]: expected [System], [Area], [Module], [Logins], [Refusals], [SSH], [Level] or "
         "[Editor]"},
        {"second system section", system + "[system]\n",
         "pexhost.ini:4: [system]: expected one [System] only (the first is on line 1)"},
        {"key given twice", system + "name = Other BBS\n",
         "pexhost.ini:4: name = Other BBS: expected Name once only in this [System] (it is already given "
         "on line 2)"},
        {"line the parser cannot read", system + "Nodes 4\n",
         "pexhost.ini:4: Nodes 4: expected key = value, a [section] header or a ; comment"},
        {"unclosed section header", system + "[Area\n",
         "pexhost.ini:4: [Area: expected ] at the end of the section header"},
        {"earliest mistake first", "junk\n" + system + "Bogus = 1\n",
         "pexhost.ini:1: junk: expected key = value, a [section] header or a ; comment"},
        {"mistake before a problem line", system + "Bogus = 1\nNodes 4\n",
         "pexhost.ini:4: Bogus = 1: expected a key of [System]: Name, Sysop, Languages, Nodes, "
         "IdleTimeout, LockWait, LogFile, UserBase, MenuFile, LoginTimeout, IdleWarnings, IdleHangUp, NodesPerAddress, "
         "DiskReserve, NameHoldDays, NewUserLevel, NewUserExpireLevel or ListenBacklog"},
        {"nodes zero", system + "Nodes = 0\n", "pexhost.ini:4: Nodes = 0: expected a whole number from 1 to 9999"},
        {"nodes too many", system + "Nodes = 10000\n",
         "pexhost.ini:4: Nodes = 10000: expected a whole number from 1 to 9999"},
        {"inline comment", system + "Nodes = 4 ; four lines\n",
         "pexhost.ini:4: Nodes = 4 ; four lines: expected a whole number from 1 to 9999"},
        {"empty nodes", system + "Nodes =\n", "pexhost.ini:4: Nodes = : expected a whole number from 1 to 9999"},
        {"negative timeout", system + "IdleTimeout = -1\n",
         "pexhost.ini:4: IdleTimeout = -1: expected a whole number of seconds from 0 to 86400, 0 for none"},
        {"timeout too long", system + "IdleTimeout = 86401\n",
         "pexhost.ini:4: IdleTimeout = 86401: expected a whole number of seconds from 0 to 86400, 0 for none"},
        {"lock wait too long", system + "LockWait = 600001\n",
         "pexhost.ini:4: LockWait = 600001: expected a whole number of milliseconds from 0 to 600000"},
        {"empty log file", system + "LogFile =\n",
         "pexhost.ini:4: LogFile is empty: expected the log's file name, e.g. LogFile = PEXHOST.LOG"},
        {"empty language", system + "Languages = English,,Dutch\n",
         "pexhost.ini:4: Languages = English,,Dutch: expected language names separated by commas, "
         "e.g. Languages = English, Dutch"},
        {"trailing comma", system + "Languages = English,\n",
         "pexhost.ini:4: Languages = English,: expected language names separated by commas, "
         "e.g. Languages = English, Dutch"},
        {"language too long", system + "Languages = English, Nederlands-Vlaams\n",
         "pexhost.ini:4: Languages = English, Nederlands-Vlaams: expected language names of at most 15 "
         "characters (the user record holds no more)"},
        {"area number in words", system + "[Area]\nNumber = twelve\nName = Mail\nBase = b\n",
         "pexhost.ini:5: Number = twelve: expected a whole number from 0 to 32767"},
        {"area number too large", system + "[Area]\nNumber = 32768\n",
         "pexhost.ini:5: Number = 32768: expected a whole number from 0 to 32767"},
        {"area number overflows", system + "[Area]\nNumber = 99999999999999999999\n",
         "pexhost.ini:5: Number = 99999999999999999999: expected a whole number from 0 to 32767"},
        {"area number with sign", system + "[Area]\nNumber = +1\n",
         "pexhost.ini:5: Number = +1: expected a whole number from 0 to 32767"},
        {"area number twice", system + area + "[Area]\nNumber = 1\n",
         "pexhost.ini:9: Number = 1: expected a number of its own (area 1 is already defined on line 5)"},
        {"area without base", system + "[Area]\nNumber = 1\nName = Mail\n[Module]\nName = Q\n",
         "pexhost.ini:4: [Area] has no Base = (the JAM base path, e.g. Base = msgbase/sysop)"},
        {"last area without number", system + "[area]\nName = Mail\nBase = b\n",
         "pexhost.ini:4: [Area] has no Number = (the area's number from 0 to 32767, e.g. Number = 12)"},
        {"area without name", system + "[Area]\nNumber = 1\nBase = b\n",
         "pexhost.ini:4: [Area] has no Name = (the area's name, e.g. Name = Local sysop mail)"},
        {"empty area section", system + "[Area]\n",
         "pexhost.ini:4: [Area] has no Number = (the area's number from 0 to 32767, e.g. Number = 12)"},
        {"base leaves the directory", system + "[Area]\nBase = ../../etc/mail\n",
         "pexhost.ini:5: Base = ../../etc/mail: expected a JAM base path without a .. component, "
         "e.g. Base = msgbase/sysop"},
        {"base climbs in the middle", system + "[Area]\nBase = /srv/bbs/../mail\n",
         "pexhost.ini:5: Base = /srv/bbs/../mail: expected a JAM base path without a .. component, "
         "e.g. Base = msgbase/sysop"},
        {"base ends in ..", system + "[Area]\nBase = msgbase/..\n",
         "pexhost.ini:5: Base = msgbase/..: expected a JAM base path without a .. component, "
         "e.g. Base = msgbase/sysop"},
        {"module name with a dot", system + "[Module]\nName = QUEN.LOW\n",
         "pexhost.ini:5: Name = QUEN.LOW: expected a module name of letters, digits, _ and - only, "
         "e.g. Name = QUENLOW"},
        {"module name with a path", system + "[Module]\nName = ../lib/evil\n",
         "pexhost.ini:5: Name = ../lib/evil: expected a module name of letters, digits, _ and - only, "
         "e.g. Name = QUENLOW"},
        {"module name with a blank", system + "[Module]\nName = QUEN LOW\n",
         "pexhost.ini:5: Name = QUEN LOW: expected a module name of letters, digits, _ and - only, "
         "e.g. Name = QUENLOW"},
        {"module without name", system + "[Module]\nArguments = off\n",
         "pexhost.ini:4: [Module] has no Name = (the module's name, e.g. Name = QUENLOW)"},
        {"unclosed quote", system + "[Module]\nName = Q\nArguments = a \"b c\n",
         "pexhost.ini:6: Arguments = a \"b c: expected a closing \" after the last quoted argument"},
        {"read level above the highest", system + area + "ReadLevel = 65536\n",
         "pexhost.ini:8: ReadLevel = 65536: expected the lowest level that reads the area, from 0 to 65535, e.g. "
         "ReadLevel = 10"},
        {"write level in words", system + area + "WriteLevel = high\n",
         "pexhost.ini:8: WriteLevel = high: expected the lowest level that writes in the area, from 0 to 65535, e.g. "
         "WriteLevel = 20"},
        {"new user level negative", system + "NewUserLevel = -1\n",
         "pexhost.ini:4: NewUserLevel = -1: expected a level from 0 to 65535, e.g. NewUserLevel = 10"},
        {"profile level not a number", system + "[Level]\nLevel = 1O\n",
         "pexhost.ini:5: Level = 1O: expected the profile's lowest level from 0 to 65535, e.g. Level = 20"},
        {"two profiles of one level", system + "[Level]\nLevel = 20\nName = A\n[level]\nName = B\nlevel = 20\n",
         "pexhost.ini:9: level = 20: expected a level of its own (a profile of level 20 is already defined on line 5)"},
        {"profile without a level", system + "[Level]\nName = Guest\n",
         "pexhost.ini:4: [Level] has no Level = (the profile's lowest level from 0 to 65535, e.g. Level = 20)"},
        {"profile without a name", system + "[Level]\nLevel = 5\n",
         "pexhost.ini:4: [Level] has no Name = (the profile's name, e.g. Name = Subscriber)"},
        {"minutes beyond a day", system + "[Level]\nMinutesPerDay = 1441\n",
         "pexhost.ini:5: MinutesPerDay = 1441: expected minutes from 0 to 1440 of calls a day, 0 for no limit, e.g. "
         "MinutesPerDay = 90"},
        {"logon neither yes nor no", system + "[Level]\nLogon = maybe\n",
         "pexhost.ini:5: Logon = maybe: expected Yes or No: whether callers of the profile may log on"},
        {"profile name too long", system + "[Level]\nName = " + std::string(41, 'x') + "\n",
         "pexhost.ini:5: Name = " + std::string(41, 'x') +
             ": expected a name of at most 40 characters, none of them a control character"},
        {"profile name with an escape", system + "[Level]\nName = Guest\x1b[2J\n",
         "pexhost.ini:5: Name = Guest\x1b[2J: expected a name of at most 40 characters, none of them a control "
         "character"},
        {"NUL byte in a value", system + std::string("MenuFile = A\0B\n", 15),
         std::string("pexhost.ini:4: MenuFile = A\0B: expected text without NUL bytes", 62)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HostConfig config;
        // A marker to show that a refused file leaves the caller's configuration alone. In many
        // rows the system's name has been read correctly before the mistake, so storing settings
        // straight into config while parsing would replace the marker.
        config.system_name = "unchanged";
        const Status status = parse_host_config(c.text, "pexhost.ini", config);
        // ASSERT returns from the whole test, so if one text is wrongly accepted, the rows after
        // it are not tried.
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.message(), c.message);
        EXPECT_EQ(config.system_name, "unchanged");
    }
}

TEST(host_config, level_profiles_replace_the_default_table_and_areas_keep_their_levels) {
    // The profiles are written out of order, as levels 20, 0 and 5, and each leaves out some
    // settings, so the sorting and the defaults of a profile both show below. The name of level 5
    // holds an é in UTF-8.
    const std::string text = "[System]\nName = Demo BBS\nSysop = Sam\nNewUserLevel = 5\nNewUserExpireLevel = 1\n"
                             "[Area]\nNumber = 1\nName = Mail\nBase = b\nReadLevel = 10\nWriteLevel = 20\n"
                             "[Level]\nLevel = 20\nName = Subscriber\nMinutesPerCall = 90\nMinutesPerDay = 180\n"
                             "[Level]\nLevel = 0\nName = Locked out\nLogon = No\n"
                             "[Level]\nLevel = 5\nName = Gast \xC3\xA9\nMinutesPerCall = 15\n";
    HostConfig config;
    const Status status = parse_host_config(text, "pexhost.ini", config);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(config.new_user_level, 5);
    EXPECT_EQ(config.new_user_expiry_level, 1);
    ASSERT_EQ(config.areas.size(), 1u);
    // An area's levels are plain numbers and need no profile of their own: ReadLevel is 10 here,
    // and no [Level] section defines 10.
    EXPECT_EQ(config.areas[0].read_level, 10);
    EXPECT_EQ(config.areas[0].write_level, 20);
    // This is a reference into config, so config must outlive it and not be parsed into again
    // while it is used.
    const std::vector<LevelProfile> &profiles = config.levels.profiles();
    ASSERT_EQ(profiles.size(), 3u); // by level, the default table gone
    // Level 0 is the second profile in the file but comes first in the table, followed by 5 and
    // 20.
    EXPECT_EQ(profiles[0].name, "Locked out");
    EXPECT_FALSE(profiles[0].logon);
    EXPECT_EQ(profiles[1].name, "Gast \x82"); // the callers read CP437
    EXPECT_EQ(profiles[1].minutes_per_call, 15);
    // MinutesPerDay is left out for this profile and reads as 0, which means no limit; it is not
    // taken from the profile next to it. Logon is left out too and reads as true, so locking
    // callers out needs an explicit No.
    EXPECT_EQ(profiles[1].minutes_per_day, 0);
    EXPECT_TRUE(profiles[1].logon);
    EXPECT_EQ(profiles[2].level, 20);
    EXPECT_EQ(profiles[2].minutes_per_day, 180);

    // Without [Level] the default table holds, and so do the levels of new users.
    HostConfig old;
    ASSERT_TRUE(parse_host_config("[System]\nName = Old BBS\nSysop = Sam\n", "pexhost.ini", old).ok());
    // These differ from the 5 and 1 set in the first part, so they show the defaults and not what
    // the other file said.
    EXPECT_EQ(old.new_user_level, 10);
    EXPECT_EQ(old.new_user_expiry_level, 0);
    // The table is compared by its size and the name of its first profile, so a difference in the
    // later profiles would not show here.
    ASSERT_EQ(old.levels.profiles().size(), default_level_profiles().profiles().size());
    EXPECT_EQ(old.levels.profiles()[0].name, default_level_profiles().profiles()[0].name);
}

// One config goes through three loads: a file that does not exist, a good one and a faulty one.
// The order matters, as the last check needs the values that the second load stored.
TEST(host_config, load_reads_the_file_and_names_it) {
    const test_support::TemporaryDirectory scratch("config_test");
    const fs::path directory = scratch.path();
    const std::string path = (directory / "pexhost.ini").string();

    HostConfig config;
    Status status = load_host_config(path, config);
    ASSERT_FALSE(status.ok());
    // Unlike a mistake in the text, a file that cannot be opened has no line number. The reason at
    // the end is the system's own text for ENOENT.
    EXPECT_EQ(status.message(), "cannot read " + path + ": No such file or directory");

    // The stream is a temporary that is destroyed at the end of this statement, so the text is
    // flushed and the file closed before it is loaded. Binary mode writes the CR LF line ends as
    // they stand.
    std::ofstream(path, std::ios::binary) << full_file;
    status = load_host_config(path, config);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(config.system_name, "Demo BBS");
    EXPECT_EQ(config.areas.size(), 2u);

    // The short text replaces the full file instead of being written over its start; remains of
    // the old lines would still supply a Sysop, and the load would not fail as it must.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "[System]\nName = X\n";
    status = load_host_config(path, config);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.message(), path + ":1: [System] has no Sysop = (the sysop's name, e.g. Sysop = Sam Sysop)");
    // The good configuration from the load before survives: the faulty file's name "X" was read
    // but not stored.
    EXPECT_EQ(config.system_name, "Demo BBS");
    fs::remove_all(directory);
}

TEST(system_file, relative_paths_go_under_the_system_directory_and_absolute_ones_stay) {
    struct Case {
        const char *path;
        const char *expected;
    };
    // A leading slash marks a path as absolute, and it is then returned unchanged. An empty path
    // gives the directory itself, with its closing slash.
    const Case cases[] = {
        {"users.db", "/srv/bbs/users.db"},
        {"msgbase/sysop", "/srv/bbs/msgbase/sysop"},
        {"/var/log/pexhost.log", "/var/log/pexhost.log"},
        {"", "/srv/bbs/"},
    };
    for (const Case &each : cases) {
        SCOPED_TRACE(each.path);
        // The directory passed in already ends in a slash, and "users.db" must follow it without a
        // second one. A directory without the closing slash is not tried here.
        EXPECT_EQ(system_file("/srv/bbs/", each.path), each.expected);
    }
}

} // namespace
} // namespace pexhost
