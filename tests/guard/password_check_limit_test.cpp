// The slots of the limit on password checks: never more holders than slots, a wait that
// ends at its deadline, a slot freed when its holder goes.
#include "pexhost/guard/PasswordCheckLimit.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace pexhost {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(password_check_limit, no_more_holders_than_slots_and_a_freed_slot_is_taken) {
    test_support::TemporaryDirectory directory;
    const std::string path = directory.file(password_check_lock_file);
    auto one = std::make_unique<PasswordCheckSlot>();
    PasswordCheckSlot two, three;
    ASSERT_TRUE(one->take(path, 2, Clock::now()).ok());
    ASSERT_TRUE(two.take(path, 2, Clock::now()).ok());
    EXPECT_TRUE(one->held());
    EXPECT_TRUE(two.held());
    // Both slots held: the third waits until its deadline and gets none.
    const auto began = Clock::now();
    ASSERT_TRUE(three.take(path, 2, began + 100ms).ok());
    EXPECT_FALSE(three.held());
    EXPECT_GE(Clock::now() - began, 100ms);
    // A wait that its pause ends gives none either.
    int pauses = 0;
    ASSERT_TRUE(three.take(path, 2, Clock::now() + 10s, [&](std::chrono::milliseconds) { return ++pauses < 3; }).ok());
    EXPECT_FALSE(three.held());
    EXPECT_EQ(pauses, 3);
    // A holder that goes frees its slot for a waiting one.
    one.reset();
    ASSERT_TRUE(three.take(path, 2, Clock::now() + 1s).ok());
    EXPECT_TRUE(three.held());
}

// Both slots held all along, but while the waiter waits one holder ends its check and
// another takes the slot at once: a busy limit, not a stalled one. The waiter goes on past
// its deadline and has the turn when a slot is free, a second after the deadline.
TEST(password_check_limit, a_wait_that_sees_checks_end_goes_on_past_its_deadline) {
    test_support::TemporaryDirectory directory;
    const std::string path = directory.file(password_check_lock_file);
    auto one = std::make_unique<PasswordCheckSlot>();
    auto two = std::make_unique<PasswordCheckSlot>();
    ASSERT_TRUE(one->take(path, 2, Clock::now()).ok());
    ASSERT_TRUE(two->take(path, 2, Clock::now()).ok());
    const auto began = Clock::now();
    const auto deadline = began + 200ms;
    PasswordCheckSlot waiting;
    bool handed_on = false;
    const auto pause = [&](std::chrono::milliseconds time) {
        if (!handed_on) {
            one = std::make_unique<PasswordCheckSlot>();
            EXPECT_TRUE(one->take(path, 2, Clock::now()).ok());
            EXPECT_TRUE(one->held()) << "the ended check's slot is taken again";
            handed_on = true;
        } else if (Clock::now() > deadline + 1s) {
            two.reset();
        }
        std::this_thread::sleep_for(time);
        return true;
    };
    ASSERT_TRUE(waiting.take(path, 2, deadline, pause, 1h).ok());
    EXPECT_TRUE(waiting.held());
    EXPECT_EQ(two, nullptr) << "the turn came from the slot freed after the deadline";
}

// No check ends while the waiter waits: a stall time keeps no wait beyond its deadline, and
// the test ends within the stall time's hour only if the wait ends at the deadline.
TEST(password_check_limit, a_wait_that_sees_no_check_end_ends_at_its_deadline) {
    test_support::TemporaryDirectory directory;
    const std::string path = directory.file(password_check_lock_file);
    PasswordCheckSlot holder, waiting;
    ASSERT_TRUE(holder.take(path, 1, Clock::now()).ok());
    const auto began = Clock::now();
    ASSERT_TRUE(waiting.take(path, 1, began + 100ms, {}, 1h).ok());
    EXPECT_FALSE(waiting.held());
    EXPECT_GE(Clock::now() - began, 100ms);
}

TEST(password_check_limit, the_limit_is_the_setting_or_from_memory) {
    LoginSettings settings;
    settings.password_checks = 3;
    EXPECT_EQ(password_check_limit(settings), 3);
    settings.password_checks = 0;
    const int from_memory = password_check_limit(settings);
    EXPECT_GE(from_memory, 1);
    EXPECT_LE(from_memory, 8);
}

} // namespace
} // namespace pexhost
