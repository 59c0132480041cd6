// The SSH room without a network: the bridge talking to the node's own telnet side (what
// the node reads of the terminal, what the caller sees of the node's stream), the host key
// files (made owner-only, read back unchanged, refused rather than replaced), the SSH
// user name's conversion to the user base's CP437, and the choice of algorithms.
#include "pexhost/ssh/HostKeys.h"
#include "pexhost/ssh/SshAlgorithms.h"
#include "pexhost/ssh/SshUserName.h"
#include "pexhost/ssh/TelnetBridge.h"
#include "pexhost/ssh/TurnAway.h"
#include "pexhost/telnet/TelnetConnection.h"
#include "tests/support/BridgeSettle.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace pexhost {
namespace {

// The node's telnet side and the bridge, joined: what one writes the other reads.
struct Joined {
    TelnetConnection node;
    TelnetBridge bridge;
    // Grows over every settle() of a test, so a test that checks a single exchange clears it
    // first.
    std::string caller_saw;

    // Only the bridge is told the terminal's type and size; the node starts without them and has
    // to learn them through the negotiation.
    Joined(const std::string &type, int width, int height) : bridge(type, width, height) {}

    // Runs up to 16 rounds, the helper's default, and ends at the first round in which neither
    // side had anything to pass on.
    void settle() { test_support::settle_bridge(node, bridge, caller_saw); }
};

TEST(telnet_bridge, the_node_reads_the_pty_as_a_telnet_client_would_tell_it) {
    Joined joined("xterm-256color", 132, 50);
    joined.node.start();
    // The node speaks first: start() leaves its opening questions in its output, and settle() then
    // carries questions and answers back and forth. The expectations below hold only once that
    // exchange has run out.
    joined.settle();
    EXPECT_EQ(joined.node.width(), 132);
    EXPECT_EQ(joined.node.height(), 50);
    EXPECT_EQ(joined.node.terminal_type(), "xterm-256color");
    EXPECT_TRUE(joined.node.binary_output());
    EXPECT_TRUE(joined.node.server_echo());
    EXPECT_TRUE(joined.caller_saw.empty()) << "the negotiation reaches the caller as bytes";

    // A window change is taken at once, sizes with 0xFF bytes in them included.
    for (const auto &[width, height] : std::vector<std::pair<int, int>>{{80, 24}, {255, 511}, {0xFFFF, 1}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        // NAWS carries each size as two bytes, high byte first, and 0xFF is also telnet's IAC, so
        // such a byte has to be doubled on the way. 255 is 00 FF, 511 is 01 FF and 0xFFFF is FF
        // FF; a byte left single would spoil the size the node reads.
        joined.bridge.resize(width, height);
        joined.settle();
        EXPECT_EQ(joined.node.width(), width);
        EXPECT_EQ(joined.node.height(), height);
    }
}

TEST(telnet_bridge, bytes_pass_unchanged_both_ways_0xff_and_enter_included) {
    Joined joined("ansi", 80, 25);
    joined.node.start();
    joined.settle();
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // b is one. The four bytes are a, 0xFF, b and CR: the 0xFF must not be read as a telnet
    // command, nor the lone CR gain or lose a byte.
    joined.bridge.typed(std::string("a\xFF"
                                    "b\r",
                                    4));
    joined.settle();
    EXPECT_EQ(joined.node.take_input(), std::string("a\xFF"
                                                    "b\r",
                                                    4));

    // Drops whatever came through in the earlier rounds, so that the comparison below is with this
    // one screen alone.
    joined.caller_saw.clear();
    const std::string screen = "\x1b[2J\xC9\xCD\xBB \xFF end\r\n";
    joined.node.send(screen);
    joined.settle();
    EXPECT_EQ(joined.caller_saw, screen);
}

TEST(telnet_bridge, a_size_before_the_node_asks_waits_for_its_question) {
    TelnetBridge bridge("vt100", 80, 25);
    bridge.resize(100, 30);
    // The new size is held back at this point: telnet lets an option be used only once it is
    // agreed, and the bridge has read nothing from the node yet.
    EXPECT_FALSE(bridge.has_for_node()) << "NAWS is sent only after DO NAWS";
    TelnetConnection node;
    node.start();
    // One pass carried by hand instead of settle(): the node's questions go in, and the bridge's
    // answers to them must already hold the size.
    bridge.from_node(node.take_output());
    node.receive(bridge.take_for_node());
    // The size from resize() counts, not the 80 by 25 given to the constructor, so the bridge
    // answers with the latest size it knows.
    EXPECT_EQ(node.width(), 100);
    EXPECT_EQ(node.height(), 30);
}

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(host_keys, made_once_owner_only_and_read_back_the_same) {
    test_support::TemporaryDirectory directory;
    // The slash at the end is needed, as the key file names are appended to this string directly.
    const std::string system = directory.path() + "/";
    std::vector<HostKey> first;
    // The second argument says whether an RSA key is wanted as well; with false only the Ed25519
    // key is made.
    ASSERT_TRUE(load_host_keys(system, false, first).ok());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].made_now);
    EXPECT_EQ(first[0].type, "ssh-ed25519");
    // rfind with position 0 can match at the very start only, so this is a test for the prefix.
    EXPECT_EQ(first[0].fingerprint.rfind("SHA256:", 0), 0u);
    struct stat status {};
    ASSERT_EQ(stat((system + ed25519_host_key_file).c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits, so the mode must be exactly 0600.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(stat((system + rsa_host_key_file).c_str(), &status), 0) << "RSA only when asked for";

    std::vector<HostKey> again;
    ASSERT_TRUE(load_host_keys(system, true, again).ok());
    ASSERT_EQ(again.size(), 2u);
    // The second load meets one existing key and one missing one. The Ed25519 key must be read
    // from its file, with an unchanged fingerprint, while the RSA key is made in the same call and
    // comes after it.
    EXPECT_FALSE(again[0].made_now);
    EXPECT_EQ(again[0].fingerprint, first[0].fingerprint);
    EXPECT_TRUE(again[1].made_now);
    EXPECT_EQ(again[1].type, "ssh-rsa");

    std::vector<HostKey> read;
    // Takes no RSA flag: it returns both keys that are in the directory by now, in the same order
    // as the load.
    ASSERT_TRUE(read_host_keys(system, read).ok());
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[1].fingerprint, again[1].fingerprint);
}

TEST(host_keys, a_key_file_that_may_not_be_used_is_refused_and_left_as_it_is) {
    struct Case {
        const char *name;
        std::string text;
        mode_t mode;
        std::string message;
    } cases[] = {
        {"readable by the group", "", 0640, "may be read by others (mode 0640)"},
        {"not a key", "not a key at all\n", 0600, "cannot be read as a private key; it is left as it is"},
        {"empty", "", 0600, "cannot be read as a private key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TemporaryDirectory directory;
        const std::string system = directory.path() + "/";
        const std::string path = system + ed25519_host_key_file;
        std::vector<HostKey> keys;
        // The first case needs a genuine key, so that its mode is the only ground for refusal, and
        // has one made here. The mode tells it from the "empty" case, whose text is empty too but
        // whose mode is 0600.
        if (c.text.empty() && c.mode != 0600) {
            ASSERT_TRUE(load_host_keys(system, false, keys).ok());
        } else {
            // The stream is a temporary, closed at the end of this statement, so the text is in
            // the file before the mode is set and the key loaded. An empty text still creates the
            // file.
            std::ofstream(path) << c.text;
        }
        // chmod is not subject to the umask, so each file gets exactly the mode of its case. The
        // files that hold no key get 0600, which keeps the check of the mode from refusing them
        // first.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const std::string before = file_text(path);
        const Status loaded = load_host_keys(system, false, keys);
        ASSERT_FALSE(loaded.ok());
        EXPECT_NE(loaded.message().find(c.message), std::string::npos) << loaded.message();
        // A refusal must not touch the file: a new key written over it would change the host's
        // identity for every caller who knows the old one.
        EXPECT_EQ(file_text(path), before);
    }
}

TEST(ssh_user_name, utf8_names_become_cp437_and_other_bytes_stay_as_they_came) {
    struct Case {
        std::string sent, stored;
    } cases[] = {
        {"Sam Caller", "Sam Caller"},
        {"Jos\xC3\xA9 M\xC3\xBCller", "Jos\x82 M\x81ller"}, // é ü
        {"Jos\x82", "Jos\x82"},                             // already CP437: not UTF-8
        {"Snow \xE2\x98\x83", "Snow ?"},                    // no CP437 snowman
        {"Over\xC0\xAFlong", "Over\xC0\xAFlong"},           // an overlong '/' is not UTF-8
        {"Cut \xE2\x98", "Cut \xE2\x98"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        // One faulty sequence leaves the whole name as it was sent, while a well-formed character
        // without a CP437 counterpart becomes a single question mark, whatever its length: the
        // three bytes E2 98 83 give one. In the cut name E2 announces three bytes and only two are
        // there, so nothing is converted.
        EXPECT_EQ(ssh_user_name_cp437(c.sent), c.stored);
    }
}

// The sysop's lists of algorithms: each name is looked at, blanks and repeats go, and an
// empty list takes the default, which holds only what the audits of SSH servers pass.
TEST(ssh_algorithms, the_sysops_lists_are_checked_name_by_name_and_empty_ones_take_the_default) {
    // Also the yardstick for the cases below, where a list left empty must come out equal to the
    // one here.
    const SshAlgorithms plain = default_ssh_algorithms(false);
    EXPECT_EQ(plain.key_exchange, "curve25519-sha256,curve25519-sha256@libssh.org");
    EXPECT_EQ(plain.ciphers, "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes128-gcm@openssh.com");
    EXPECT_EQ(plain.macs, "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com");
    EXPECT_EQ(plain.host_keys, "ssh-ed25519");
    // One RSA key serves both rsa-sha2 names, which differ in the hash used for the signature;
    // they follow Ed25519, so that is still preferred.
    EXPECT_EQ(default_ssh_algorithms(true).host_keys, "ssh-ed25519,rsa-sha2-512,rsa-sha2-256");

    struct Case {
        const char *name;
        // The initializers below fill the four lists in the order key exchange, ciphers, MACs,
        // host keys.
        SshAlgorithms settings;
        bool rsa_key;
        // An empty message means that the settings are to be accepted; when it is set, the two
        // chosen lists are not looked at.
        std::string chosen_ciphers, chosen_host_keys, message;
    } cases[] = {
        {"nothing set", {}, false, plain.ciphers, "ssh-ed25519", ""},
        {"blanks and repeats go",
         {"", " aes256-ctr , aes128-ctr,aes256-ctr ", "", ""},
         false,
         "aes256-ctr,aes128-ctr",
         "ssh-ed25519",
         ""},
        {"an RSA algorithm with its key",
         {"", "", "", "rsa-sha2-256, ssh-ed25519"},
         true,
         plain.ciphers,
         "rsa-sha2-256,ssh-ed25519",
         ""},
        {"a name this server lacks",
         {"", "", "hmac-sha2-256-etm@openssh.com, umac-64@openssh.com", ""},
         false,
         "",
         "",
         "MACs: umac-64@openssh.com is not one this server offers; it offers hmac-sha2-256-etm@openssh.com, "
         "hmac-sha2-512-etm@openssh.com, hmac-sha1-etm@openssh.com, hmac-sha2-256, hmac-sha2-512, hmac-sha1"},
        {"an empty name",
         {"curve25519-sha256,,", "", "", ""},
         false,
         "",
         "",
         "KexAlgorithms: an empty name in the list (names are separated by commas)"},
        {"an RSA algorithm without its key",
         {"", "", "", "ssh-ed25519,rsa-sha2-512"},
         false,
         "",
         "",
         "HostKeyAlgorithms: rsa-sha2-512 needs the RSA host key (HostKeys = Ed25519, RSA)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SshAlgorithms chosen;
        const Status status = choose_ssh_algorithms(c.settings, c.rsa_key, chosen);
        EXPECT_EQ(status.message(), c.message);
        if (!c.message.empty())
            continue;
        // The sysop's order is kept and the first mention of a name counts: " aes256-ctr ,
        // aes128-ctr,aes256-ctr " becomes "aes256-ctr,aes128-ctr".
        EXPECT_EQ(chosen.ciphers, c.chosen_ciphers);
        EXPECT_EQ(chosen.host_keys, c.chosen_host_keys);
        // The accepted cases all leave the key exchange empty, so the default is expected; a new
        // case that sets it must write it without blanks or repeats to match here.
        EXPECT_EQ(chosen.key_exchange, c.settings.key_exchange.empty() ? plain.key_exchange : c.settings.key_exchange);
    }
}

} // namespace
} // namespace pexhost

// The turn-away is the identification line, then one binary packet as the transport lays it
// out before any key exchange: its length, a padding of 4 or more bytes bringing the whole to
// a multiple of 8, SSH_MSG_DISCONNECT with the code, the caller's text on one line, and an
// empty language tag.
TEST(ssh_turn_away, is_the_identification_then_one_disconnect_packet) {
    // Reads four bytes, high byte first, as SSH writes its numbers. The cast to unsigned char
    // comes first because a byte such as 0xFE would otherwise be sign-extended where char is
    // signed and fill the upper bits.
    const auto u32 = [](const std::string &bytes, std::size_t at) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
    };
    // The description is the told text without the line breaks around it and with a question mark
    // for each control or non-ASCII byte: ESC and 0xFE are replaced, while the "[2J" after ESC
    // stays as plain text.
    const struct {
        const char *told;
        pexhost::SshDisconnect code;
        const char *description;
    } cases[] = {
        {"\r\nAll 4 nodes are busy. Please call again later.\r\n", pexhost::SshDisconnect::too_many_connections,
         "All 4 nodes are busy. Please call again later."},
        {"\r\nToo many failed logins from your address.\r\n", pexhost::SshDisconnect::host_not_allowed,
         "Too many failed logins from your address."},
        {"", pexhost::SshDisconnect::too_many_connections, ""},
        {"a\x1b[2J\xFE b", pexhost::SshDisconnect::too_many_connections, "a?[2J? b"},
        {"abc", pexhost::SshDisconnect::too_many_connections, "abc"},
    };
    const std::string identification = "SSH-2.0-pexhost\r\n";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        const std::string bytes = pexhost::ssh_turn_away_bytes(c.told, c.code);
        ASSERT_EQ(bytes.compare(0, identification.size(), identification), 0);
        const std::string packet = bytes.substr(identification.size());
        ASSERT_GE(packet.size(), 4u);
        const uint32_t length = u32(packet, 0);
        // The length field does not count its own four bytes, and nothing may follow the packet.
        ASSERT_EQ(packet.size(), 4u + length);
        // For "abc" the payload is 1 + 4 + 4 + 3 + 4 = 16 bytes; with the length field and the
        // padding count that makes 21. Three bytes of padding would reach 24 but are too few, so
        // the least that fits is 11, for a packet of 32.
        EXPECT_EQ(packet.size() % 8, 0u);
        const auto padding = static_cast<unsigned char>(packet[4]);
        EXPECT_GE(padding, 4);
        // The payload starts after the four length bytes and the padding count. The length covers
        // that count, the payload and the padding, so for "abc" with 11 bytes of padding it is 28
        // - 1 - 11 = 16.
        const std::string payload = packet.substr(5, length - 1 - padding);
        // 13 is the payload with both strings empty: the message number, the code and two string
        // lengths. The fixed offsets read below depend on it.
        ASSERT_GE(payload.size(), 13u);
        EXPECT_EQ(payload[0], '\x01');
        EXPECT_EQ(u32(payload, 1), static_cast<uint32_t>(c.code));
        const uint32_t text_length = u32(payload, 5);
        EXPECT_EQ(payload.substr(9, text_length), c.description);
        // The four bytes after the text are the language tag's length, and the payload must end
        // with them.
        EXPECT_EQ(payload.size(), 9u + text_length + 4u);
        EXPECT_EQ(u32(payload, 9 + text_length), 0u);
    }
}
