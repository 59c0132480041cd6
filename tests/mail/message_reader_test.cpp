// The message reader driven by a string of keys on a recording screen: its keys, the pages
// at a small height, what it keeps as read, and a line that goes away in the middle.
#include "pexhost/mail/MessageReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pexhost::MailItem;
using pexhost::MailScan;
using pexhost::MailUser;
using pexhost::MessageReader;

// The colours are dropped, so the recorded text can be searched without marks breaking up the
// words. next_byte has nothing to give because the tests hand the reader its keys through a
// separate function.
class RecordingScreen : public pexhost::CallerTerminal {
public:
    std::optional<char> next_byte() override { return std::nullopt; }
    void print(std::string_view cp437) override { text.append(cp437); }
    void color(uint8_t) override {}
    std::string text;
};

class RecordingKeeper : public pexhost::ReadingKeeper {
public:
    // The number is recorded before the result is decided, so a keeper set to fail still logs the
    // attempt.
    bool keep(const MailItem &item, const MailUser &user) override {
        kept.push_back(item.message.number);
        EXPECT_EQ(user.name, "John Caller");
        return !fails;
    }
    std::vector<uint32_t> kept;
    bool fails = false;
};

// The default text is one line ended by a carriage return, short enough that a 24-line screen
// needs no "more" prompt.
MailItem item(uint32_t number, bool is_new, std::string text = "Hello\r") {
    MailItem made;
    made.area_number = 1;
    made.area_name = "Local sysop mail";
    made.message.number = number;
    made.message.from = "Sam Sysop";
    made.message.to = "John Caller";
    made.message.subject = "Subject " + std::to_string(number);
    made.message.text = std::move(text);
    made.is_new = is_new;
    return made;
}

// Runs the reader over scan with the keys; the keys running out is the line going away.
struct ReaderRun {
    // The whole session runs inside this constructor, so a test only looks at the results
    // afterwards. The reader is local and ends here, which keeps the captured this valid for as
    // long as the key function can be called.
    ReaderRun(const MailScan &scan, std::string keys, bool list, std::size_t height = 24) : keys_(std::move(keys)) {
        MessageReader reader(
            screen,
            [this]() -> std::optional<char> {
                // The position stays at the end once the keys are used up, so further calls also
                // report a lost line and keys_left cannot wrap below zero.
                if (at_ == keys_.size())
                    return std::nullopt;
                return keys_[at_++];
            },
            keeper, pexhost::ReaderSetup{MailUser{"John Caller", 7, {}}, 80, height});
        stayed = list ? reader.list_all(scan) : reader.read_new(scan);
        keys_left = keys_.size() - at_;
    }
    RecordingScreen screen;
    RecordingKeeper keeper;
    bool stayed = false;
    std::size_t keys_left = 0;

private:
    std::string keys_;
    std::size_t at_ = 0;
};

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string &text, const std::string &part) {
    std::size_t found = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

TEST(message_reader, keys_move_through_the_new_mail_and_each_message_shown_is_kept) {
    MailScan scan;
    // Only message 2 is not new, so the reading order below is 1, 3, 4. "l3" therefore opens
    // message 4, the third new one, and not message 3. In "paNpq" the first P adds nothing to the
    // kept numbers: 1 is shown, A keeps it again, N gives 3 and P returns to 1.
    scan.items = {item(1, true), item(2, false), item(3, true), item(4, true)};
    struct Case {
        const char *name;
        std::string keys;
        std::vector<uint32_t> kept;
        bool stayed;
    } cases[] = {
        {"Enter and N go on; past the last, back to the menu", "\rn\r", {1, 3, 4}, true},
        {"P at the first stays; A shows again; P goes back", "paNpq", {1, 1, 3, 1}, true},
        {"Q at once", "q", {1}, true},
        {"other keys do nothing", "xz5q", {1}, true},
        {"the list chooses by place", "l3\rq", {1, 4}, true},
        {"the line goes in the middle", "n", {1, 3}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ReaderRun run(scan, c.keys, false);
        EXPECT_EQ(run.keeper.kept, c.kept);
        EXPECT_EQ(run.stayed, c.stayed);
        // No key may be left over: the reader must not leave before the keys of the case are used.
        EXPECT_EQ(run.keys_left, 0u);
        // This covers the list opened with L as well, which must leave out mail already read.
        EXPECT_EQ(run.screen.text.find("Subject 2"), std::string::npos) << "message 2 was read before";
    }
}

TEST(message_reader, pages_at_the_terminals_height) {
    std::string text;
    for (int line = 1; line <= 20; ++line)
        text += "line " + std::to_string(line) + "\r";
    MailScan scan;
    scan.items = {item(1, true, text)};

    // Height 8: 7 lines a page. The head is 5 lines and a blank, so the first page ends at
    // "line 1"; every key but Q shows the next 7.
    ReaderRun all(scan, "   q", false, 8);
    const std::string &screen = all.screen.text;
    // There are 6 head lines and 20 text lines, 26 in all. Three pages of 7 make 21, and the last
    // 5 follow without a "more", so three blanks turn the pages and Q answers the prompt after the
    // message.
    EXPECT_EQ(count(screen, "-- More"), 3u);
    std::vector<std::string> pages;
    // Each piece runs from the last cut to the next "more" prompt. Starting again one character
    // past the match keeps the same prompt from being found twice; the text after the last prompt
    // is not collected.
    for (std::size_t from = screen.find('\f'), more; (more = screen.find("-- More", from)) != std::string::npos;
         from = more + 1)
        pages.push_back(screen.substr(from, more - from));
    ASSERT_EQ(pages.size(), 3u);
    for (const std::string &page : pages)
        EXPECT_EQ(count(page, "\n"), 7u) << page;
    EXPECT_NE(pages[0].find("line 1\n"), std::string::npos);
    EXPECT_EQ(pages[0].find("line 2\n"), std::string::npos);
    EXPECT_NE(pages[2].find("line 15\n"), std::string::npos);
    EXPECT_NE(screen.find("line 20\n"), std::string::npos);

    // Q at the first "more" stops the text: the rest is not shown, and the message counts as read.
    ReaderRun stopped(scan, "qq", false, 8);
    EXPECT_EQ(stopped.screen.text.find("line 2\n"), std::string::npos);
    // The first Q ends only the text, so the prompt for the next message still appears and takes
    // the second Q.
    EXPECT_NE(stopped.screen.text.find("[N]ext"), std::string::npos);
    EXPECT_EQ(stopped.keeper.kept, std::vector<uint32_t>{1});
}

TEST(message_reader, what_the_caller_is_told_besides_the_messages) {
    MailScan none;
    // The scan is not empty; it holds one message that is not new, which must count as nothing to
    // read.
    none.items = {item(2, false)};
    ReaderRun empty(none, "x", false);
    EXPECT_NE(empty.screen.text.find("You have no new messages."), std::string::npos);
    EXPECT_TRUE(empty.stayed);
    EXPECT_TRUE(empty.keeper.kept.empty());

    MailScan damaged;
    damaged.items = {item(3, true)};
    damaged.damaged_areas = {1};
    ReaderRun sorry(damaged, " q", false);
    EXPECT_NE(sorry.screen.text.find("Sorry: some of the mail in area 1 cannot be read now."), std::string::npos);
    // A damaged area does not stop the reading: the message that could be read is still shown and
    // kept.
    EXPECT_EQ(sorry.keeper.kept, std::vector<uint32_t>{3});

    MailScan lost;
    lost.items = {item(3, true)};
    lost.places_lost = {2};
    ReaderRun told(lost, " q", false);
    EXPECT_NE(told.screen.text.find("Sorry: your place in area 2 was lost, so all your mail there shows as new."),
              std::string::npos)
        << told.screen.text;

    MailScan one;
    one.items = {item(3, true)};
    // ReaderRun finishes its session in the constructor, too early to set fails on its keeper, so
    // this case builds its own reader.
    RecordingKeeper failing;
    failing.fails = true;
    RecordingScreen screen;
    MessageReader reader(
        screen, [] { return std::optional<char>('q'); }, failing,
        pexhost::ReaderSetup{MailUser{"John Caller", 7, {}}, 80, 24});
    // A place that cannot be kept is reported to the caller but does not end the session.
    EXPECT_TRUE(reader.read_new(one));
    EXPECT_NE(screen.text.find("your place in this area could not be kept"), std::string::npos);
}

TEST(message_reader, the_list_shows_all_mail_and_marks_the_new) {
    MailScan scan;
    scan.items = {item(1, false), item(5, true)};
    // The key is the place in the list and not the message number: place 2 is message 5.
    ReaderRun run(scan, "2\rq", true);
    EXPECT_NE(run.screen.text.find("1   area 1 #1  Sam Sysop: Subject 1"), std::string::npos);
    EXPECT_NE(run.screen.text.find("2 * area 1 #5  Sam Sysop: Subject 5"), std::string::npos);
    EXPECT_EQ(run.keeper.kept, std::vector<uint32_t>{5});

    ReaderRun none_chosen(scan, "9\r", true);
    // Running out of keys would count as a lost line, so a true result shows the reader returned
    // after the unknown place without asking for another key.
    EXPECT_TRUE(none_chosen.stayed);
    EXPECT_TRUE(none_chosen.keeper.kept.empty()) << "there is no ninth message";
}

} // namespace
