// The throttle's rules from moments alone: the delays that double up to their bound, and
// the decision before a check for each kind of history.
#include "pexhost/guard/AddressKey.h"
#include "pexhost/guard/LoginThrottle.h"

#include <gtest/gtest.h>

namespace pexhost {
namespace {

using std::chrono::milliseconds;

LoginSettings settings() {
    LoginSettings s;
    s.failure_delay_milliseconds = 1000;
    s.longest_delay_milliseconds = 30000;
    s.ban_after = 10;
    s.ban_seconds = 3600;
    return s;
}

TEST(login_throttle, the_delay_doubles_with_each_failure_up_to_the_longest) {
    const struct {
        int failures;
        long long delay;
    } cases[] = {{0, 0}, {1, 1000}, {2, 2000}, {3, 4000}, {5, 16000}, {6, 30000}, {7, 30000}, {1000, 30000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.failures);
        EXPECT_EQ(delay_after(settings(), c.failures).count(), c.delay);
    }
    LoginSettings off = settings();
    off.failure_delay_milliseconds = 0;
    EXPECT_EQ(delay_after(off, 5).count(), 0);
}

TEST(login_throttle, the_decision_follows_the_later_of_address_and_name) {
    const Moment now{1'000'000};
    const struct {
        const char *name;
        FailureHistory history;
        Verdict verdict;
        long long until; // relative to now
    } cases[] = {
        {"no failures", {}, Verdict::Check, 0},
        {"address delay still running", {2, now - milliseconds(500), 0, Moment{0}, Moment{0}}, Verdict::Wait, 1500},
        {"address delay over", {2, now - milliseconds(2000), 0, Moment{0}, Moment{0}}, Verdict::Check, 0},
        {"name delay longer than the address's",
         {1, now - milliseconds(100), 4, now - milliseconds(100), Moment{0}},
         Verdict::Wait,
         7900},
        {"a ban outweighs any delay", {1, now, 1, now, now + milliseconds(5000)}, Verdict::Banned, 5000},
        {"a ban that ended", {0, Moment{0}, 0, Moment{0}, now}, Verdict::Check, 0},
        // The clock set back: the wait is never longer than the longest delay.
        {"failure in the future", {6, now + milliseconds(3'600'000), 0, Moment{0}, Moment{0}}, Verdict::Wait, 30000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ThrottleDecision decision = decide(settings(), c.history, now);
        EXPECT_EQ(decision.verdict, c.verdict);
        if (c.verdict != Verdict::Check) {
            EXPECT_EQ((decision.until - now).count(), c.until);
        }
    }
}

TEST(login_throttle, a_ban_takes_ban_after_failures_and_never_when_zero) {
    LoginSettings s = settings();
    EXPECT_FALSE(reaches_ban(s, 9));
    EXPECT_TRUE(reaches_ban(s, 10));
    s.ban_after = 0;
    EXPECT_FALSE(reaches_ban(s, 1000));
}

} // namespace
} // namespace pexhost

// What the protections count a caller by: an IPv6 address by its network, every spelling of
// one network alike; IPv4, also mapped into IPv6, by the address.
TEST(counted_address, ipv6_counts_by_its_network_and_ipv4_by_the_address) {
    const struct {
        const char *address;
        int prefix;
        const char *counted;
    } cases[] = {
        {"2001:db8:1:2::10", 64, "2001:db8:1:2::/64"},
        {"2001:0db8:0001:0002:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2:3:4:5:6", 48, "2001:db8:1::/48"},
        {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},
        {"2001:db8:1:2:3:4:5:6", 60, "2001:db8:1::/60"},
        {"2001:db8:1:1f:3:4:5:6", 60, "2001:db8:1:10::/60"},
        {"::ffff:192.0.2.7", 64, "192.0.2.7"},
        {"192.0.2.7", 64, "192.0.2.7"},
        {"::1", 64, "::/64"},
        {"not an address", 64, "not an address"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.address) + " /" + std::to_string(c.prefix));
        EXPECT_EQ(pexhost::counted_address(c.address, c.prefix), c.counted);
    }
}
