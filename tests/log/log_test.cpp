// Tests of the log room: escaping, the line format, and a real file appended to by several
// processes at once, plus the failures a log file can meet.
#include "pexhost/log/LogFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pexhost {
namespace {

TEST(escape_log_text, controls_and_backslash_are_escaped_the_rest_kept) {
    using namespace std::string_literals;
    // The s suffix builds a std::string from the whole literal, so the NUL case keeps all three
    // bytes; a plain literal would end at its leading NUL. The backslash is doubled so that a text
    // which already reads \x41 cannot be taken for an escaped byte.
    const struct {
        const char *name;
        std::string input, expected;
    } cases[] = {
        {"plain text", "Alt-H pressed", "Alt-H pressed"},
        {"CR and LF", "a\rb\nc", "a\\x0Db\\x0Ac"},
        {"forged line", "x\n2026-01-01 00:00:00 node 9 forged", "x\\x0A2026-01-01 00:00:00 node 9 forged"},
        {"escape sequence", "\x1b[2J\x1b]0;t\x07", "\\x1B[2J\\x1B]0;t\\x07"},
        {"NUL, TAB and DEL", "\x00\t\x7f"s, "\\x00\\x09\\x7F"},
        {"percent signs", "100% %s %n", "100% %s %n"},
        {"CP437 bytes", "\x80\xc9\xff", "\x80\xc9\xff"},
        {"backslash", "C:\\PEX\\x41", "C:\\\\PEX\\\\x41"},
        {"empty", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape_log_text(c.input), c.expected);
    }
}

// Takes calendar numbers and shifts them to what std::tm stores: years since 1900 and months from
// 0, so 2026 and 12 become 126 and 11. The other fields stay zero.
std::tm make_time(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// Date and time fields are padded to two digits, so January 5 gives 01-05, while the node number
// is not padded. An empty text still leaves the blank after the node number.
TEST(format_log_line, stamps_time_and_node_and_escapes_the_text) {
    EXPECT_EQ(format_log_line(make_time(2026, 12, 22, 17, 40, 1), 1, "hello"), "2026-12-22 17:40:01 node 1 hello\n");
    EXPECT_EQ(format_log_line(make_time(2027, 1, 5, 3, 4, 5), 12, "a\nb"), "2027-01-05 03:04:05 node 12 a\\x0Ab\n");
    EXPECT_EQ(format_log_line(make_time(2026, 6, 30, 0, 0, 0), 0, ""), "2026-06-30 00:00:00 node 0 \n");
    // CP437 in, UTF-8 out: the module's \xFE, a caller's ë, a box corner and a no-break blank.
    EXPECT_EQ(format_log_line(make_time(2026, 6, 30, 0, 0, 0), 2, "Vardell \xFE Zo\x89 \xC9\xFF\x1B"),
              "2026-06-30 00:00:00 node 2 Vardell ■ Zoë ╔\u00A0\\x1B\n");
}

// The text after a "YYYY-MM-DD hh:mm:ss node " stamp, or nullopt when line has no stamp.
std::optional<std::string_view> after_stamp(std::string_view line) {
    // In the shape a # stands for any digit and every other character for itself. Only the form is
    // checked, so month 99 would pass.
    constexpr std::string_view shape = "####-##-## ##:##:## node ";
    if (line.size() < shape.size())
        return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '#' ? !digit : line[i] != shape[i])
            return std::nullopt;
    }
    // The result starts at the node number: "2026-12-22 17:40:01 node 1 hello" gives "1 hello". It
    // is a view into the caller's line and must not outlive it.
    return line.substr(shape.size());
}

// The write calls this process has made so far, as the kernel counts them (syscw).
long long write_calls() {
    // The file holds pairs of a name with its colon and a number, which the loop reads until it
    // meets syscw. Reading it makes no write call, so the difference between two results counts
    // just the writes made between them.
    std::ifstream io("/proc/self/io");
    std::string name;
    long long count = -1;
    while (io >> name >> count)
        if (name == "syscw:")
            return count;
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and -1 returned.
    ADD_FAILURE() << "no syscw in /proc/self/io";
    return -1;
}

// The mask can be read only by setting it, so it is put to 0 for a moment and then restored from
// the value that call returned.
mode_t current_umask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Gives each test a scratch directory of its own, so the same log name can be used in all of them
// without one test seeing another's lines.
class log_file : public testing::Test {
protected:
    // Returns the lines without their line ends. A file that cannot be opened reads as no lines at
    // all, and a last line without its end is reported as a failure and left out of the result.
    std::vector<std::string> read_lines(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(content.empty() || content.back() == '\n') << "last line unterminated";
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Each round finds the next line end, takes what lies before it, and moves start past it;
        // the search fails once no line end is left.
        for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(content.substr(start, end - start));
        return lines;
    }

    test_support::TemporaryDirectory scratch_{"log_test"};
    // Must stay below scratch_: members are initialized in the order of their declaration, and
    // this one reads the other.
    std::filesystem::path directory_ = scratch_.path();
};

TEST_F(log_file, appends_lines_in_order_creating_the_file_with_mode_0644) {
    const std::string path = directory_ / "PEXHOST.LOG";
    const LogFile log(path);
    EXPECT_EQ(log.path(), path);

    // With the mask at 0 the new file shows exactly the mode that LogFile asked for. The mask is
    // put back before the first assertion, since a failed one leaves the test at once.
    const mode_t old_mask = umask(0);
    const Status first = log.append(make_time(2026, 12, 22, 17, 40, 1), 1, "first\x1b[0m");
    umask(old_mask);
    ASSERT_TRUE(first.ok()) << first.message();
    // This form takes no time and stamps the line itself, so further down only the text after the
    // stamp can be compared.
    const Status second = log.append(2, "second");
    ASSERT_TRUE(second.ok()) << second.message();

    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    const std::vector<std::string> lines = read_lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2026-12-22 17:40:01 node 1 first\\x1B[0m");
    EXPECT_EQ(after_stamp(lines[1]), std::optional<std::string_view>("2 second")) << lines[1];
}

TEST_F(log_file, concurrent_processes_never_interleave_lines) {
    constexpr int writers = 8;
    constexpr int lines_each = 500;
    const std::string path = directory_ / "PEXHOST.LOG";
    // Long lines make a torn or mixed write likely if appending were not atomic.
    const std::string padding(300, 'x');

    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    for (int writer = 0; writer < writers; ++writer) {
        // Each child makes its own LogFile, so the writers share the path but no descriptor. A
        // child works on its own copy of the parent's memory, so the parent's next ++writer does
        // not change the number it logs.
        children.push_back(std::make_unique<test_support::ChildProcess>([&](const auto &) {
            const LogFile log(path);
            for (int line = 0; line < lines_each; ++line)
                if (!log.append(writer,
                                "writer " + std::to_string(writer) + " line " + std::to_string(line) + " " + padding))
                    return 1;
            return 0;
        }));
        ASSERT_TRUE(children.back()->started());
    }
    for (const auto &child : children)
        EXPECT_TRUE(child->wait().exited(0));

    // Pairs of writer and line number. With 8 x 500 = 4000 lines in the file and no pair met
    // twice, no line can be missing.
    std::set<std::pair<int, int>> seen;
    const std::vector<std::string> lines = read_lines(path);
    EXPECT_EQ(lines.size(), std::size_t{writers * lines_each});
    for (const std::string &line : lines) {
        // Whole: "<stamp>N writer N line L <padding>", nothing more, nothing less.
        const std::optional<std::string_view> rest = after_stamp(line);
        ASSERT_TRUE(rest.has_value()) << line.substr(0, 80);
        int node = -1, writer = -1, number = -1, consumed = 0;
        const std::string text(*rest);
        // The blank before %n skips the space after the line number, and %n then stores how many
        // characters were read, so consumed is where the padding starts. %n does not count as a
        // conversion, hence 3 and not 4.
        ASSERT_EQ(std::sscanf(text.c_str(), "%d writer %d line %d %n", &node, &writer, &number, &consumed), 3)
            << line.substr(0, 80);
        // Each writer logs under its own number as the node, so a difference here would mean that
        // pieces of two lines were mixed.
        EXPECT_EQ(node, writer);
        EXPECT_EQ(text.substr(static_cast<std::size_t>(consumed)), padding) << line.substr(0, 80);
        EXPECT_TRUE(seen.emplace(writer, number).second) << line.substr(0, 80);
    }
    EXPECT_EQ(seen.size(), std::size_t{writers * lines_each});
}

// What others do to the file between two lines of one LogFile, which keeps its descriptor:
// the second line lands in the file at the path, on a line of its own, and nothing else
// changes. `old` is where the file that held the first line went, if it was moved.
TEST_F(log_file, a_file_moved_cut_or_added_to_between_lines_gets_the_next_line_whole) {
    const std::string path = directory_ / "PEXHOST.LOG";
    const std::string old = directory_ / "PEXHOST.LOG.1";
    // Writes past LogFile, with no stamp and no line end added. Opening for append creates a
    // missing file, so even an empty string leaves a new empty file at the path.
    const auto append_raw = [&](const std::string &bytes) {
        std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
    };
    // In the last case the foreign bytes have no line end. The next append has to finish that line
    // first, or "7 cut" and the new stamp would run together into one line.
    const struct {
        const char *name;
        std::function<void()> between;
        std::vector<std::string> expected;     // after the stamps, in the file at the path
        std::vector<std::string> expected_old; // in the file moved away, when there is one
    } cases[] = {
        {"moved away, as logrotate does", [&] { std::filesystem::rename(path, old); }, {"2 second"}, {"1 first"}},
        {"moved away and a new file made",
         [&] {
             std::filesystem::rename(path, old);
             append_raw("");
         },
         {"2 second"},
         {"1 first"}},
        {"deleted", [&] { std::filesystem::remove(path); }, {"2 second"}, {}},
        {"cut to nothing in place", [&] { std::filesystem::resize_file(path, 0); }, {"2 second"}, {}},
        {"a whole line added by another writer",
         [&] { ASSERT_TRUE(LogFile(path).append(7, "other")); },
         {"1 first", "7 other", "2 second"},
         {}},
        {"a partial line left by another program",
         [&] { append_raw("2026-12-22 17:40:01 node 7 cut"); },
         {"1 first", "7 cut", "2 second"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both files go before the LogFile is made, so that no case starts with lines of the one
        // before. Removing a file that is not there is no error.
        std::filesystem::remove(path);
        std::filesystem::remove(old);
        // The same object must write both lines: a new one made after between() would simply open
        // the path afresh, and a descriptor left on a moved or deleted file would go untested.
        const LogFile log(path);
        ASSERT_TRUE(log.append(1, "first"));
        c.between();
        const Status second = log.append(2, "second");
        ASSERT_TRUE(second.ok()) << second.message();

        // Strips the stamps, whose times vary. A line without a stamp is kept and marked, so it
        // shows up in the comparison as a mismatch.
        const auto texts = [&](const std::string &file) {
            std::vector<std::string> found;
            for (const std::string &line : read_lines(file)) {
                const std::optional<std::string_view> rest = after_stamp(line);
                found.emplace_back(rest ? std::string(*rest) : "unstamped: " + line);
            }
            return found;
        };
        EXPECT_EQ(texts(path), c.expected);
        if (!c.expected_old.empty()) {
            EXPECT_EQ(texts(old), c.expected_old);
        }
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        // The expected mode is 0644 less the bits of the current mask: a mask of 022 leaves 0644,
        // one of 077 leaves 0600.
        EXPECT_EQ(info.st_mode & 0777, 0644u & ~current_umask());
    }
}

TEST_F(log_file, held_lines_go_out_ahead_of_the_next_line_with_their_own_stamps_as_appended_lines_would) {
    const std::string path = directory_ / "PEXHOST.LOG";
    const std::string appended = directory_ / "APPENDED.LOG";
    const std::tm first = make_time(2026, 12, 22, 17, 40, 1);
    const std::tm second = make_time(2026, 12, 22, 17, 40, 2);
    const std::tm last = make_time(2026, 12, 22, 17, 40, 3);
    // Held lines leave by two ways, ahead of a new line or by a flush. with_last tells whether the
    // reference file needs the third line too.
    const struct {
        const char *name;
        std::function<Status(const LogFile &)> release; // what writes the held lines
        bool with_last;                                 // whether it writes a line of its own
    } cases[] = {
        {"the next line appended", [&](const LogFile &log) { return log.append(last, 3, "carrier lost"); }, true},
        {"a flush", [](const LogFile &log) { return log.flush_held(); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        std::filesystem::remove(appended);
        // The same lines, one append each: what the file must hold, byte for byte.
        const LogFile reference(appended);
        // The held lines carry different times from the line that releases them, so a stamp taken
        // at release instead of at hold would make the two files differ.
        ASSERT_TRUE(reference.append(first, 1, "before"));
        ASSERT_TRUE(reference.append(first, 2, "message 5 posted\x1b"));
        ASSERT_TRUE(reference.append(second, 2, "outbox delivered"));
        if (c.with_last) {
            ASSERT_TRUE(reference.append(last, 3, "carrier lost"));
        }

        LogFile log(path);
        ASSERT_TRUE(log.append(first, 1, "before"));
        // Taken after a normal append, so the check after the two holds compares against a file
        // that already has content.
        const std::string before = test_support::read_file(path);
        EXPECT_FALSE(log.holds_lines());
        ASSERT_TRUE(log.hold(first, 2, "message 5 posted\x1b"));
        ASSERT_TRUE(log.hold(second, 2, "outbox delivered"));
        EXPECT_TRUE(log.holds_lines());
        EXPECT_EQ(test_support::read_file(path), before) << "a held line was written";

        // syscw counts the writes of the whole process to any descriptor, test output included, so
        // nothing but the release may stand between the two readings.
        const long long writes_before = write_calls();
        const Status released = c.release(log);
        EXPECT_EQ(write_calls() - writes_before, 1) << "the lines went out in more than one write";
        ASSERT_TRUE(released.ok()) << released.message();
        EXPECT_FALSE(log.holds_lines());
        EXPECT_EQ(test_support::read_file(path), test_support::read_file(appended));
        // Nothing is held twice.
        ASSERT_TRUE(log.flush_held());
        // A second flush must find nothing: lines that stayed held after the release would appear
        // twice here.
        EXPECT_EQ(test_support::read_file(path), test_support::read_file(appended));
    }
}

TEST_F(log_file, a_flush_with_nothing_held_writes_nothing_and_a_failed_one_drops_the_lines) {
    const std::string path = directory_ / "PEXHOST.LOG";
    // Neither making a LogFile nor flushing an empty one may create the file.
    ASSERT_TRUE(LogFile(path).flush_held());
    EXPECT_FALSE(std::filesystem::exists(path));

    // /dev/full can be opened, but each write to it fails for want of space. hold still succeeds,
    // since it writes nothing, and the failure comes with the flush.
    LogFile full("/dev/full");
    ASSERT_TRUE(full.hold(1, "lost"));
    const Status flushed = full.flush_held();
    ASSERT_FALSE(flushed.ok());
    EXPECT_NE(flushed.message().find("/dev/full"), std::string::npos) << flushed.message();
    // The lines are given up on failure, so a later append does not try them again.
    EXPECT_FALSE(full.holds_lines());
}

TEST_F(log_file, held_lines_and_the_line_after_them_land_together_while_other_processes_write) {
    constexpr int writers = 4;
    constexpr int bursts = 2000;
    const std::string path = directory_ / "PEXHOST.LOG";
    // The others write until the parent is done, so that they are writing all along.
    int done[2];
    // The pipe carries no data. Its closing is the signal: once no process holds the write end,
    // poll on the read end reports a hang-up in each child.
    ASSERT_EQ(pipe(done), 0);
    std::vector<std::unique_ptr<test_support::ChildProcess>> children;
    for (int writer = 0; writer < writers; ++writer) {
        children.push_back(std::make_unique<test_support::ChildProcess>([&](const auto &reporter) {
            // Each child inherits a copy of the write end and must close it. With one copy left
            // open the pipe would never hang up, and the children would go on writing for ever.
            close(done[1]);
            const LogFile log(path);
            for (int line = 0;; ++line) {
                if (!log.append(9, "other " + std::to_string(writer) + " " + std::to_string(line)))
                    return 1;
                // Reports once, after the first line is written, so the parent knows that this
                // writer is at work.
                if (line == 0 && !reporter.report())
                    return 1;
                // Waits at most 1 ms. A result of 0 means the time ran out and the next line is
                // due; anything else means the parent is done.
                pollfd finished{done[0], POLLIN, 0};
                if (poll(&finished, 1, 0) != 0)
                    return 0;
            }
        }));
        ASSERT_TRUE(children.back()->started());
    }
    // Closed only after the last child was started, because each of them needs to inherit it.
    close(done[0]);
    // Waits for the report of every writer, so the bursts do not start before all of them have
    // written.
    for (const auto &child : children)
        ASSERT_EQ(child->next_report(), std::optional<char>('r'));

    LogFile log(path);
    for (int burst = 0; burst < bursts; ++burst) {
        const std::string number = std::to_string(burst);
        // Each burst is two held lines and the append that releases them. The three must stand
        // side by side in the file, with no line of another process between them.
        ASSERT_TRUE(log.hold(1, "post " + number));
        ASSERT_TRUE(log.hold(1, "outbox " + number));
        ASSERT_TRUE(log.append(1, "end " + number));
    }
    // Closes the last write end, which ends the children's loops; waiting for them before this
    // would block.
    close(done[1]);
    for (const auto &child : children)
        EXPECT_TRUE(child->wait().exited(0));

    const std::vector<std::string> lines = read_lines(path);
    int found = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::optional<std::string_view> rest = after_stamp(lines[i]);
        ASSERT_TRUE(rest.has_value()) << lines[i];
        // Only the head of a burst is looked at here; its two followers are checked from there,
        // and the other writers' lines are passed over.
        if (rest->rfind("1 post ", 0) != 0)
            continue;
        // "1 post " is seven characters long, so "1 post 12" gives "12". The number must equal the
        // count of bursts found so far, which catches a lost burst as well as a swapped one.
        const std::string number(rest->substr(7));
        ASSERT_EQ(number, std::to_string(found)) << "bursts out of order";
        // Fatal, so that the two lines below do not read past the end when the last burst is cut
        // short.
        ASSERT_LT(i + 2, lines.size());
        EXPECT_EQ(after_stamp(lines[i + 1]), std::optional<std::string_view>("1 outbox " + number));
        EXPECT_EQ(after_stamp(lines[i + 2]), std::optional<std::string_view>("1 end " + number));
        ++found;
    }
    EXPECT_EQ(found, bursts);
}

// The reasons are the system's own texts for ENOENT, EISDIR and ENOSPC.
TEST_F(log_file, unwritable_paths_are_failures_naming_file_and_reason) {
    const struct {
        const char *name;
        std::string path;
        std::string reason;
    } cases[] = {
        {"missing directory", (directory_ / "missing" / "PEXHOST.LOG").string(), "No such file or directory"},
        {"a directory", directory_.string(), "Is a directory"},
        {"a full device", "/dev/full", "No space left on device"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Making a LogFile on such a path reports nothing; the append is where the failure comes
        // out.
        const Status status = LogFile(c.path).append(1, "lost");
        ASSERT_FALSE(status.ok());
        EXPECT_NE(status.message().find(c.path), std::string::npos) << status.message();
        EXPECT_NE(status.message().find(c.reason), std::string::npos) << status.message();
    }
}

} // namespace
} // namespace pexhost

namespace pexhost {
namespace {

TEST(log_file_lock, a_lock_held_past_the_wait_is_noted_with_its_holder_and_the_line_still_written) {
    test_support::TemporaryDirectory scratch("log_lock_test");
    const std::string path = scratch.path() + "/PEXHOST.LOG";
    test_support::ChildProcess holder([&](const test_support::ChildProcess::Reporter &ready) {
        // The holder opens the file itself and reports only once it has the lock, so the parent's
        // first append is sure to find the file locked.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || !ready.report())
            return 1;
        pause(); // holds the lock until killed
        return 0;
    });
    ASSERT_TRUE(holder.next_report()) << "the holder could not take the lock";

    LogFile log(path);
    // Bounds the wait for the lock; the same figure appears in the note as "100 ms".
    log.set_lock_wait(std::chrono::milliseconds(100));
    const Status first = log.append(1, "first");
    const Status second = log.append(1, "second"); // within the minute: no wait, no second note
    // pause ends only by a signal, so without the kill the wait below would never return.
    holder.kill(SIGKILL);
    holder.wait();
    ASSERT_TRUE(first.ok()) << first.message();
    ASSERT_TRUE(second.ok()) << second.message();

    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Two appends give three lines: the line that waited, then the note about the wait, then the
    // second line with no note of its own.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("node 1 first"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("node 1 the log file stayed locked for 100 ms by process " + std::to_string(holder.pid()) +
                            " (flock, log_test"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("node 1 second"), std::string::npos) << lines[2];
}

// The listener's log descriptor is inherited by every node it forks. When the log is moved
// away, the listener's next line locks the old file, sees it moved and closes it; the lock
// must not stay behind with the nodes' copies, or each node still writing to the old file
// waits out its bound on it.
TEST(log_file_lock, a_file_moved_away_is_left_unlocked_while_a_forked_process_shares_its_descriptor) {
    test_support::TemporaryDirectory scratch("log_lock_test");
    const std::string path = scratch.path() + "/PEXHOST.LOG";
    LogFile listener(path);
    // With no wait allowed, a lock that cannot be had at once is not waited for, so the test does
    // not slow down.
    listener.set_lock_wait(std::chrono::milliseconds(0));
    ASSERT_TRUE(listener.append(0, "listening").ok());
    // Started after the first append, because the log is opened by then and the child inherits the
    // open descriptor.
    test_support::ChildProcess node([](const auto &) {
        pause(); // keeps its copy of the listener's descriptor until killed
        return 0;
    });
    ASSERT_TRUE(node.started());
    std::filesystem::rename(path, path + ".1");
    const Status moved = listener.append(0, "after the move");
    // A flock lock belongs to the open file, which the listener and the child share, so closing
    // the listener's copy alone would not release it. Opening the path anew gives a separate open
    // file, whose lock request conflicts with one left behind; LOCK_NB makes it fail at once
    // instead of waiting.
    const int old = ::open((path + ".1").c_str(), O_RDONLY | O_CLOEXEC);
    const bool unlocked = old >= 0 && flock(old, LOCK_EX | LOCK_NB) == 0;
    if (old >= 0)
        close(old);
    // The child must live until the lock has been tried, since its copy of the descriptor is what
    // could keep the lock. The results are held in variables and asserted after it is gone.
    node.kill(SIGKILL);
    node.wait();
    ASSERT_TRUE(moved.ok()) << moved.message();
    EXPECT_TRUE(unlocked) << "the lock stayed on the file moved away";
    std::ifstream created(path);
    std::string line;
    // The first line of the file now at the path has to be the one written after the move, which
    // shows that the listener opened a new file there.
    ASSERT_TRUE(std::getline(created, line));
    EXPECT_NE(line.find("node 0 after the move"), std::string::npos) << line;
}

} // namespace
} // namespace pexhost
