// The listener's count of turned-away calls over a clock the tests set: the first call of an
// address's minute is a line at once, the rest of that minute one line with the counts, a
// flood that goes on one line a minute, and many addresses no more lines than the bound.
#include "pexhost/guard/LoginRecord.h"
#include "pexhost/node/BanWatch.h"
#include "pexhost/node/TurnedAway.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/inotify.h>
#include <netinet/in.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace pexhost {
namespace {

using namespace std::chrono_literals;
using Clock = TurnedAwayCalls::Clock;
using Lines = std::vector<std::string>;

const Clock::time_point t0{};
const std::string busy = "all nodes are busy";
const std::string crowded = "too many calls from this address";

TEST(turned_away_calls, the_first_call_is_logged_and_the_rest_of_the_minute_is_one_line) {
    TurnedAwayCalls calls;
    EXPECT_EQ(calls.next_due(), std::nullopt);
    EXPECT_EQ(calls.count("127.0.0.2", "127.0.0.2:4000", busy, t0),
              "call from 127.0.0.2:4000 turned away: all nodes are busy");
    for (int i = 0; i < 11199; ++i)
        EXPECT_EQ(calls.count("127.0.0.2", "127.0.0.2:4001", i % 100 == 0 ? crowded : busy, t0 + 1s), std::nullopt);
    EXPECT_EQ(calls.next_due(), t0 + 60s);
    EXPECT_EQ(calls.take_due(t0 + 59s), Lines{});
    EXPECT_EQ(calls.take_due(t0 + 60s), Lines{"calls from 127.0.0.2 turned away in the last minute: 11199 more "
                                              "(too many calls from this address: 112; all nodes are busy: 11087)"});

    // The flood goes on: one line for each further minute, none for the call that opens it.
    EXPECT_EQ(calls.count("127.0.0.2", "127.0.0.2:4002", busy, t0 + 61s), std::nullopt);
    EXPECT_EQ(calls.next_due(), t0 + 120s);
    EXPECT_EQ(calls.take_due(t0 + 120s),
              Lines{"calls from 127.0.0.2 turned away in the last minute: 1 more (all nodes are busy: 1)"});
    // A quiet minute ends the count: the next call is logged as a first again.
    EXPECT_EQ(calls.take_due(t0 + 180s), Lines{});
    EXPECT_EQ(calls.next_due(), std::nullopt);
    EXPECT_TRUE(calls.count("127.0.0.2", "127.0.0.2:4003", busy, t0 + 200s).has_value());
}

TEST(turned_away_calls, each_address_has_its_line_up_to_the_bound_and_the_rest_share_one) {
    TurnedAwayCalls calls(60s, 2);
    EXPECT_TRUE(calls.count("127.0.0.2", "127.0.0.2:1", busy, t0).has_value());
    EXPECT_TRUE(calls.count("127.0.0.3", "127.0.0.3:1", busy, t0 + 10s).has_value());
    EXPECT_TRUE(calls.count("127.0.0.4", "127.0.0.4:1", busy, t0 + 20s).has_value());
    for (int address = 5; address < 200; ++address)
        EXPECT_EQ(calls.count("127.0.0." + std::to_string(address), "x", busy, t0 + 20s), std::nullopt);
    EXPECT_EQ(calls.count("127.0.0.2", "127.0.0.2:2", busy, t0 + 30s),
              std::nullopt); // known: its own line
    EXPECT_EQ(calls.take_due(t0 + 60s),
              Lines{"calls from 127.0.0.2 turned away in the last minute: 1 more (all nodes are busy: 1)"});
    EXPECT_EQ(calls.next_due(), t0 + 70s);
    // The listener stops: what is counted is logged, whatever the time.
    EXPECT_EQ(calls.take_all(), Lines{"calls from other addresses turned away in the last minute: 195 more "
                                      "(all nodes are busy: 195)"});
    EXPECT_EQ(calls.next_due(), std::nullopt);
}

sockaddr_storage socket_address(const std::string &text) {
    sockaddr_storage storage{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(storage);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(storage);
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1)
        v4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1)
        v6.sin6_family = AF_INET6;
    return storage;
}

TEST(turned_away_calls, a_call_comes_from_its_ipv4_address_or_its_ipv6_64) {
    const struct {
        const char *peer, *origin;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // IPv4 through a [::] listener
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"}, // the same site
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(call_origin(socket_address(c.peer)), c.origin);
    }
}

} // namespace
} // namespace pexhost

// The listener reads its copy of the bans again only after a change of the record, not
// after every line of the log, change of the user base, or node that only read the record.
TEST(ban_watch, only_writes_into_the_record_of_failed_logins_change_the_bans) {
    const struct {
        const char *name;
        uint32_t event;
        bool changes;
    } cases[] = {
        {"logins.db", IN_MODIFY, true},      {"logins.db", IN_MOVED_TO, true},    {"logins.db", IN_DELETE, true},
        {"logins.db-wal", IN_MODIFY, true},  {"logins.db-wal", IN_CREATE, false}, // opened by a node that reads
        {"logins.db-wal", IN_DELETE, false}, // removed by the last connection, after its copy
        {"logins.db-shm", IN_MODIFY, false}, {"logins.dbx", IN_MODIFY, false},    {"xlogins.db", IN_MODIFY, false},
        {"PEXHOST.LOG", IN_MODIFY, false},   {"users.db-wal", IN_MODIFY, false},  {"", IN_Q_OVERFLOW, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.event));
        EXPECT_EQ(pexhost::changes_the_bans(c.name, c.event), c.changes);
    }
}

// The listener polls the watch with its sockets, so only the record's own files may make it
// readable: the log's lines and the user base's writes beside them wake nothing, and a
// write-ahead log made anew is watched from then on.
TEST(ban_watch, only_the_records_files_wake_the_listener) {
    const test_support::TemporaryDirectory directory;
    const std::string folder = directory.path() + "/";
    {
        std::unique_ptr<pexhost::LoginRecord> record;
        ASSERT_TRUE(pexhost::LoginRecord::open(folder + "logins.db", std::chrono::milliseconds(0), record).ok());
    }
    std::filesystem::remove(folder + "logins.db-wal");
    pexhost::BanWatch watch(folder);
    ASSERT_GE(watch.descriptor(), 0);
    // Writes the byte at the start of the file back over itself: a write that changes nothing.
    const auto rewrite = [&](const std::string &name) {
        std::fstream file(folder + name, std::ios::in | std::ios::out | std::ios::binary);
        char first = 0;
        file.get(first);
        file.seekp(0);
        file.put(first);
    };
    const auto append = [&](const std::string &name) {
        std::ofstream(folder + name, std::ios::app | std::ios::binary) << "written\n";
    };
    const struct {
        const char *step;
        std::function<void()> change;
        bool wakes;
    } steps[] = {
        {"a line of the log", [&] { append("PEXHOST.LOG"); }, true /* made: the folder's event */},
        {"another line of the log", [&] { append("PEXHOST.LOG"); }, false},
        {"a write into the user base's log", [&] { append("users.db-wal"); }, true /* made */},
        {"another write into it", [&] { append("users.db-wal"); }, false},
        {"a write into the record", [&] { rewrite("logins.db"); }, true},
        {"the record's write-ahead log made", [&] { append("logins.db-wal"); }, true},
        {"a write into it", [&] { append("logins.db-wal"); }, true},
        {"one more line of the log", [&] { append("PEXHOST.LOG"); }, false},
        {"the write-ahead log removed", [&] { std::filesystem::remove(folder + "logins.db-wal"); }, true},
        {"made again", [&] { append("logins.db-wal"); }, true},
        {"a write into the new one", [&] { append("logins.db-wal"); }, true},
        {"the record replaced by the sysop",
         [&] {
             std::filesystem::copy_file(folder + "logins.db", folder + "logins.db.new");
             std::filesystem::rename(folder + "logins.db.new", folder + "logins.db");
         },
         true},
        {"a write into the new record", [&] { rewrite("logins.db"); }, true},
        {"a last line of the log", [&] { append("PEXHOST.LOG"); }, false},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.step);
        step.change();
        // inotify queues an event within the write itself: nothing to wait for.
        pollfd readable{watch.descriptor(), POLLIN, 0};
        EXPECT_EQ(poll(&readable, 1, 0), step.wakes ? 1 : 0);
        watch.take_events();
    }
}
