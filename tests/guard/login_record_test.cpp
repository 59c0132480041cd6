// The shared record over a real file, with moments the test chooses. Two connections to
// one file stand for two nodes: each sees what the other counted.
#include "pexhost/guard/LoginRecord.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace pexhost {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class login_record : public ::testing::Test {
protected:
    void SetUp() override {
        settings.failure_delay_milliseconds = 1000;
        settings.longest_delay_milliseconds = 8000;
        settings.failure_window_seconds = 600;
        settings.ban_after = 4;
        settings.ban_seconds = 60;
        ASSERT_TRUE(LoginRecord::open(path, milliseconds(1000), first).ok());
        ASSERT_TRUE(LoginRecord::open(path, milliseconds(1000), second).ok());
    }
    // A check claimed at now that then failed; the verdict of the claim.
    Verdict fail(LoginRecord &record, const std::string &address, const std::string &name, Moment now,
                 bool *banned = nullptr) {
        ThrottleDecision decision;
        LoginAttempt attempt;
        EXPECT_TRUE(record.claim(address, name, now, settings, decision, attempt).ok());
        if (decision.verdict == Verdict::Check) {
            bool ban = false;
            EXPECT_TRUE(record.failed(address, now, settings, ban).ok());
            if (banned != nullptr)
                *banned = ban;
        }
        return decision.verdict;
    }
    ThrottleDecision ask(LoginRecord &record, const std::string &address, const std::string &name, Moment now,
                         LoginAttempt &attempt) {
        ThrottleDecision decision;
        EXPECT_TRUE(record.claim(address, name, now, settings, decision, attempt).ok());
        return decision;
    }

    test_support::TemporaryDirectory directory;
    std::string path = directory.file(login_record_file);
    LoginSettings settings;
    std::unique_ptr<LoginRecord> first, second;
    const Moment start{10'000'000};
};

TEST_F(login_record, the_file_is_its_owners_only) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(login_record, failures_of_one_node_delay_the_next_check_at_another) {
    EXPECT_EQ(fail(*first, "127.0.0.2", "john caller", start), Verdict::Check);
    LoginAttempt attempt;
    // Same address, another name, another node: the address's delay holds.
    ThrottleDecision decision = ask(*second, "127.0.0.2", "anna", start + milliseconds(400), attempt);
    EXPECT_EQ(decision.verdict, Verdict::Wait);
    EXPECT_EQ((decision.until - start).count(), 1000);
    // Another address, the same name: the name's delay holds.
    decision = ask(*second, "127.0.0.3", "john caller", start + milliseconds(400), attempt);
    EXPECT_EQ(decision.verdict, Verdict::Wait);
    // Another address and name: checked at once.
    EXPECT_EQ(ask(*second, "127.0.0.3", "anna", start + milliseconds(400), attempt).verdict, Verdict::Check);
}

// One guessing address slows itself, not the name's owner elsewhere; guessing spread over
// addresses slows the name for everyone.
TEST_F(login_record, the_name_delay_grows_with_the_addresses_that_failed_on_it) {
    // John logs in from home before the guessing starts.
    LoginAttempt home;
    ASSERT_EQ(ask(*second, "127.0.0.9", "john caller", start - seconds(100), home).verdict, Verdict::Check);
    ASSERT_TRUE(second->matched(home, "127.0.0.9", "john caller", start - seconds(100)).ok());
    Moment now = start;
    for (int failure = 0; failure < 3; ++failure, now += seconds(20))
        ASSERT_EQ(fail(*first, "127.0.0.2", "john caller", now), Verdict::Check);
    const Moment latest = now - seconds(20);
    LoginAttempt attempt;
    ThrottleDecision decision = ask(*second, "127.0.0.2", "john caller", latest + milliseconds(1500), attempt);
    EXPECT_EQ(decision.verdict, Verdict::Wait);
    EXPECT_EQ((decision.until - latest).count(), 4000); // its own three failures
    EXPECT_EQ(ask(*second, "127.0.0.3", "john caller", latest + milliseconds(1500), attempt).verdict,
              Verdict::Check); // one other address: one second
    ASSERT_TRUE(second->take_back(attempt).ok());
    // Two more addresses fail once each: three addresses now slow the name to four seconds.
    ASSERT_EQ(fail(*first, "127.0.0.4", "john caller", latest + seconds(10)), Verdict::Check);
    ASSERT_EQ(fail(*first, "127.0.0.5", "john caller", latest + seconds(12)), Verdict::Check);
    decision = ask(*second, "127.0.0.6", "john caller", latest + seconds(13), attempt);
    EXPECT_EQ(decision.verdict, Verdict::Wait);
    EXPECT_EQ((decision.until - latest).count(), 12000 + 4000);
    // The name's owner at an address he logged in from before is spared the name's delay;
    // once KnownAddressDays have passed, he is not.
    EXPECT_EQ(ask(*second, "127.0.0.9", "john caller", latest + seconds(13), attempt).verdict, Verdict::Check);
    ASSERT_TRUE(second->take_back(attempt).ok());
    settings.known_address_days = 0;
    EXPECT_EQ(ask(*second, "127.0.0.9", "john caller", latest + seconds(13), attempt).verdict, Verdict::Wait);
}

TEST_F(login_record, a_check_counts_before_it_runs_and_a_match_takes_it_back) {
    LoginAttempt attempt;
    ASSERT_EQ(ask(*first, "127.0.0.2", "john caller", start, attempt).verdict, Verdict::Check);
    // Still running on the first node: a parallel try of the same address waits for it.
    LoginAttempt parallel;
    EXPECT_EQ(ask(*second, "127.0.0.2", "john caller", start + milliseconds(10), parallel).verdict, Verdict::Wait);
    ASSERT_TRUE(first->take_back(attempt).ok());
    EXPECT_EQ(ask(*second, "127.0.0.2", "john caller", start + milliseconds(20), parallel).verdict, Verdict::Check);
}

TEST_F(login_record, too_many_failures_ban_the_address_for_the_ban_time) {
    Moment now = start;
    bool banned = false;
    for (int failure = 1; failure <= settings.ban_after; ++failure) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(fail(*first, "127.0.0.2", "name " + std::to_string(failure), now, &banned), Verdict::Check);
        EXPECT_EQ(banned, failure == settings.ban_after);
        now += seconds(10); // past every delay
    }
    bool is_banned = false;
    ASSERT_TRUE(second->is_banned("127.0.0.2", now, is_banned).ok());
    EXPECT_TRUE(is_banned);
    LoginAttempt attempt;
    EXPECT_EQ(ask(*second, "127.0.0.2", "anyone", now, attempt).verdict, Verdict::Banned);
    ASSERT_TRUE(second->is_banned("127.0.0.3", now, is_banned).ok());
    EXPECT_FALSE(is_banned);
    // After the ban the address starts again, without a delay.
    const Moment after = start + seconds(settings.ban_seconds) + seconds(40);
    ASSERT_TRUE(second->is_banned("127.0.0.2", after, is_banned).ok());
    EXPECT_FALSE(is_banned);
    EXPECT_EQ(ask(*second, "127.0.0.2", "anyone", after, attempt).verdict, Verdict::Check);
}

TEST_F(login_record, failures_older_than_the_window_are_forgotten) {
    for (int failure = 0; failure < settings.ban_after - 1; ++failure)
        ASSERT_EQ(fail(*first, "127.0.0.2", "john caller", start + seconds(10 * failure)), Verdict::Check);
    // One more inside the window would ban; outside it, the old ones no longer count.
    bool banned = true;
    EXPECT_EQ(fail(*first, "127.0.0.2", "john caller", start + seconds(settings.failure_window_seconds + 30), &banned),
              Verdict::Check);
    EXPECT_FALSE(banned);
}

TEST_F(login_record, registrations_are_counted_per_address_for_an_hour) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(first->add_registration("127.0.0.2", start + seconds(i)).ok());
    const struct {
        const char *address;
        Moment at;
        int count;
    } cases[] = {
        {"127.0.0.2", start + seconds(10), 3},
        {"127.0.0.3", start + seconds(10), 0},
        {"127.0.0.2", start + seconds(3602), 1},
        {"127.0.0.2", start + seconds(3700), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        int count = -1;
        ASSERT_TRUE(second->registrations_in_last_hour(c.address, c.at, count).ok());
        EXPECT_EQ(count, c.count);
    }
}

} // namespace
} // namespace pexhost
