// The message bases as independent JAM software sees them: a base read through Debian's
// jamnntpd (tests/support/read_through_jamnntpd.py, one JSON object per message), and
// reference bases written by Debian's crashmail (tests/support/make_crashmail_bases.sh).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace test_support {

struct PeerReading {
    // false only when this machine cannot give jamnntpd a network namespace of its own (it
    // cannot be told to listen on loopback only); every other trouble is a failure.
    bool can_run = true;
    bool read = false;
    std::vector<nlohmann::json> messages; // number, from, to, subject, private, date_written, body
    std::string detail;                   // why it could not run, or what went wrong
};

// Reads the base (its path without extension) through jamnntpd; the base is not changed.
PeerReading read_through_jamnntpd(const std::string &base);

// Makes DIR/refecho (5 echo messages), DIR/netmail (1 private netmail) and
// DIR/reference.json (what each reads back as) with crashmail. Empty on success, else why not.
std::string make_crashmail_bases(const std::string &directory);

} // namespace test_support

// The one rule for the peer in a test: read the base into a vector of JSON messages, skip
// the test (saying why) only when jamnntpd cannot run on this machine at all, and fail on
// anything else.
#define READ_THROUGH_JAMNNTPD(peer_base, peer_messages)                                                                \
    do {                                                                                                               \
        test_support::PeerReading peer_reading = test_support::read_through_jamnntpd(peer_base);                       \
        if (!peer_reading.can_run)                                                                                     \
            GTEST_SKIP() << peer_reading.detail;                                                                       \
        ASSERT_TRUE(peer_reading.read) << peer_reading.detail;                                                         \
        (peer_messages) = std::move(peer_reading.messages);                                                            \
    } while (false)
