// The telnet node end to end: the real pexhost serve with the real QUENLOW.PEX on a scratch
// copy of the demo system, called over 127.0.0.1 by a telnet caller (or a raw socket).
// What the tests look at is what a sysop would: the log, TRASHCAN.CTL, the user base, the
// message base, and what the caller saw.
#include "tests/support/NodeFixture.h"
#include "tests/support/RunProgram.h"

#include "pexhost/jam/Messages.h"
#include "pexhost/users/UserStore.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace node_test {
namespace {

// Drives a running server the way a caller and a sysop would, and checks what each of them can see
// afterwards. A test prepares the system copy, starts a Server on it, then walks a Caller through
// the prompts, waiting for the expected text before it sends the next key. The results are read
// from outside: the log, TRASHCAN.CTL, the stored user record, the posted messages and the output
// of other pexhost commands. The server works on its own while the test runs, so effects that may
// come late are polled with wait_until. Checks that something did not happen come after a sign
// that the call is over.
class telnet_node : public NodeFixture {
protected:
    // Runs before each test body, so the caller is on record before a Server is started. gtest
    // builds a new fixture object per test. A test that needs another user adds or registers him
    // itself.
    void SetUp() override { add_caller(); }
};

TEST_F(telnet_node, negotiation_proposes_options_and_reads_window_and_terminal) {
    // Server is declared before Caller here and in the tests below. Locals are destroyed in
    // reverse order, so the caller goes first and the server is still there when it does.
    Server server(system);
    ASSERT_TRUE(server.started()) << server.output();
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    // Commands are looked for anywhere in the bytes the caller collected, so the order in which
    // the node sends them is left open. TTYPE SEND is a subnegotiation: FF FA opens it, 18 names
    // the terminal type option, 01 is SEND, and FF F0 closes it.
    for (const auto &[name, command] :
         std::vector<std::pair<std::string, std::string>>{{"WILL ECHO", "\xFF\xFB\x01"},
                                                          {"WILL SGA", "\xFF\xFB\x03"},
                                                          {"WILL BINARY", "\xFF\xFB\x00"},
                                                          {"DO BINARY", "\xFF\xFD\x00"},
                                                          {"DO NAWS", "\xFF\xFD\x1F"},
                                                          {"DO TTYPE", std::string("\xFF\xFD\x18")},
                                                          {"TTYPE SEND", "\xFF\xFA\x18\x01\xFF\xF0"}}) {
        // Puts the option's name into a failure message; the raw command bytes would be hard to
        // read there.
        SCOPED_TRACE(name);
        EXPECT_NE(caller.commands().find(command), std::string::npos);
    }
    // The line holds both the terminal's name and its size, so it can appear only after the node
    // has settled on both. It is polled because the caller's screen may be ahead of the log.
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller is on node 1 (terminal ANSI, 80x25)") == 1; })) << log();
    // CP437 box characters and ANSI colour reach the caller as 8-bit bytes.
    EXPECT_NE(caller.screen().find("\x1b[0;1;36m\xC9\xCD"), std::string::npos);
}

TEST_F(telnet_node, raw_socket_without_telnet_logs_in_with_bare_line_feeds) {
    Server server(system);
    ASSERT_TRUE(server.started());
    // The false makes this a raw socket instead of a telnet caller. A login that waited for telnet
    // answers would not get past the first prompt.
    Caller caller(server.port(), false);
    ASSERT_TRUE(caller.expect("Your name: "));
    // A bare line feed ends the line here, where the telnet callers in the other tests send CR LF.
    // Both must be taken as Enter.
    caller.send(caller_name + "\n");
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send(caller_password + "\n");
    EXPECT_TRUE(caller.expect("Your choice: ", 20s));
}

// Follows one failed call through three places: what the caller reads, the log lines for the
// single guesses, and the log line that ends the call. The guess itself must turn up neither in
// the log nor on the screen.
TEST_F(telnet_node, wrong_password_three_times_ends_the_call_and_is_logged) {
    Server server(system);
    ASSERT_TRUE(server.started());
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send(caller_name + "\r\n");
    for (int i = 0; i < 3; ++i) {
        // Waiting for the prompt before each guess keeps the three guesses apart, so that each one
        // is counted as a try of its own.
        ASSERT_TRUE(caller.expect("Password: ", 20s));
        caller.send("wrong-guess\r\n");
    }
    EXPECT_TRUE(caller.expect("Too many wrong passwords", 20s));
    EXPECT_TRUE(caller.wait_closed());
    // This line is waited for, and the two counts after it are read once. They rely on the lines
    // for the guesses and for the end of the call being in the log by then.
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller: three wrong passwords") == 1; })) << log();
    EXPECT_EQ(log_lines("login failed from 127.0.0.1: wrong password for Sam Caller"), 3) << log();
    EXPECT_EQ(log_lines("three wrong passwords; the call is ended (from 127.0.0.1)"), 1) << log();
    // ESC [0m resets colours and attributes. It has to be the very last thing sent, because text
    // after it could colour the caller's own terminal again.
    EXPECT_TRUE(caller.screen().ends_with("\x1b[0m"));
    EXPECT_EQ(log().find("wrong-guess"), std::string::npos);           // never logged
    EXPECT_EQ(caller.screen().find("wrong-guess"), std::string::npos); // never echoed
}

TEST_F(telnet_node, wrong_then_right_password_logs_in) {
    Server server(system);
    ASSERT_TRUE(server.started());
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send("sam caller\r\n"); // names match without regard to case
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send("nope\r\n");
    ASSERT_TRUE(caller.expect("Wrong password.", 20s));
    caller.send(caller_password + "\r\n");
    EXPECT_TRUE(caller.expect("Harbour Light BBS - main menu", 20s));
    // The log has the name as it is stored, \"Sam Caller\", although \"sam caller\" was typed.
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged on from 127.0.0.1") == 1; })) << log();
}

TEST_F(telnet_node, user_without_password_is_sent_to_the_sysop) {
    {
        // The store lives in a block of its own, so it is gone before the server starts on the
        // same users.db.
        std::unique_ptr<pexhost::UserStore> store;
        ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), store));
        // Just the name is filled in and no password is set afterwards. That is the state this
        // test is about: a known user whom no password can let in.
        pexhost::UserFields user;
        user.name = "No Password";
        ASSERT_TRUE(store->add(user));
    }
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send("No Password\r\n");
    // The refusal follows the name directly. No password is asked for, since there is none to
    // compare with.
    EXPECT_TRUE(caller.expect("please ask the sysop"));
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("No Password refused: no password has been set") == 1; }));
}

// Registers a caller from the name prompt to the first menu, with two mistakes on the way: a
// password that is too short and a repeat that differs. The stored record is then checked for the
// answers given, and the log for the absence of the password.
TEST_F(telnet_node, new_caller_registers_and_chooses_a_language) {
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send("Nina Newcomer\r\n");
    ASSERT_TRUE(caller.expect("Register as a new user? [Y/n] "));
    // Yes-or-no questions and numbered choices take a single key, so no Enter is sent. Names, the
    // city and passwords are lines and end with CR LF.
    caller.send("y");
    ASSERT_TRUE(caller.expect("Alias (Enter for none): "));
    caller.send("nina\r\n");
    ASSERT_TRUE(caller.expect("City: "));
    caller.send("Zwolle\r\n");
    ASSERT_TRUE(caller.expect("Phone (Enter for none): "));
    caller.send("\r\n");
    ASSERT_TRUE(caller.expect("2) Dutch"));
    caller.send("2");
    ASSERT_TRUE(caller.expect("Choose a password"));
    // Three characters against a minimum of six: the password is turned down at once, before it is
    // asked for again, and the question starts over.
    caller.send("abc\r\n"); // too short
    ASSERT_TRUE(caller.expect("shorter than 6 characters"));
    ASSERT_TRUE(caller.expect("Choose a password"));
    caller.send("tulips2024\r\n");
    ASSERT_TRUE(caller.expect("again: "));
    // One digit differs from the first entry, 2025 against 2024. After this both entries are asked
    // for anew, which is why the next line sent is a first entry and not another repeat.
    caller.send("tulips2025\r\n"); // differs
    ASSERT_TRUE(caller.expect("differ"));
    caller.send("tulips2024\r\n");
    ASSERT_TRUE(caller.expect("again: "));
    caller.send("tulips2024\r\n");
    ASSERT_TRUE(caller.expect("Your choice: ", 20s));

    // Opens the user base directly while the server is still running, so the check rests on what
    // was stored and not on what the screen said.
    std::unique_ptr<pexhost::UserStore> store;
    ASSERT_TRUE(pexhost::UserStore::open(system.file("users.db"), store));
    std::optional<pexhost::UserFields> user;
    // The call's success and the user's presence are separate results: find can work and still
    // leave the optional empty, so both are asserted before the record is read.
    ASSERT_TRUE(store->find("Nina Newcomer", user));
    ASSERT_TRUE(user.has_value());
    EXPECT_EQ(user->alias, "nina");
    EXPECT_EQ(user->city, "Zwolle");
    EXPECT_EQ(user->language, "Dutch");
    // check_password reports a failed call through its return value and a wrong password through
    // this flag. Starting from false keeps a flag that was never set from passing as a match.
    bool matches = false;
    ASSERT_TRUE(store->check_password("Nina Newcomer", "tulips2024", matches));
    EXPECT_TRUE(matches);
    // The common part \"tulips\" covers both the accepted password and the mistyped repeat.
    EXPECT_EQ(log().find("tulips"), std::string::npos);
    EXPECT_EQ(log_lines("Nina Newcomer registered as a new user"), 1);
}

// A caller types CP437 ("Zo\x89 Nieuw" from K\x94ln); the sysop names him in UTF-8 on the
// command line and in sqlite3, and reads and greps the log in UTF-8.
TEST_F(telnet_node, a_caller_who_registers_with_cp437_letters_is_named_in_utf8_by_the_sysop) {
    Server server(system);
    {
        // This first call sits in its own block and is ended with Goodbye, so the checks and the
        // second call further down do not meet a caller who is still on line.
        Caller caller(server.port());
        ASSERT_TRUE(caller.expect("Your name: "));
        // Byte 89 is ë in CP437. The caller must get that same byte back in the question, while
        // the sysop's tools below must show ë as UTF-8, the bytes C3 AB.
        caller.send("Zo\x89 Nieuw\r\n");
        ASSERT_TRUE(caller.expect("Zo\x89 Nieuw is not known here. Register as a new user? [Y/n] "));
        caller.send("y");
        ASSERT_TRUE(caller.expect("Alias (Enter for none): "));
        caller.send("\r\n");
        ASSERT_TRUE(caller.expect("City: "));
        caller.send("K\x94ln\r\n");
        ASSERT_TRUE(caller.expect("Phone (Enter for none): "));
        caller.send("\r\n");
        ASSERT_TRUE(caller.expect("2) Dutch"));
        caller.send("2");
        ASSERT_TRUE(caller.expect("Choose a password"));
        caller.send("w\x89tering\r\n"); // a CP437 letter in the password too
        ASSERT_TRUE(caller.expect("again: "));
        caller.send("w\x89tering\r\n");
        ASSERT_TRUE(caller.expect("Your choice: ", 20s));
        caller.send("g");
        ASSERT_TRUE(caller.expect("Leave Harbour Light?"));
        caller.send("y");
        EXPECT_TRUE(caller.wait_closed());
        EXPECT_TRUE(caller.screen().ends_with("\x1b[0m"));
    }
    int status = 0;
    // The name is given in UTF-8 on the command line and must find the user who typed it in CP437.
    // The output has to come back in UTF-8 as well.
    const std::string shown = run_pexhost({"user", "--sysdir", system.path(), "show", "Zoë Nieuw"}, "", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("name:         Zoë Nieuw\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("city:         Köln\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("password:     set\n"), std::string::npos) << shown;

    // sqlite3 reads the file without pexhost in between, so a match on the UTF-8 name shows how
    // the name is stored. The bar in the expected output is sqlite3's default column separator.
    const test_support::ProgramRun found = test_support::run_program(
        "/usr/bin/sqlite3", {system.file("users.db"), "SELECT city, language FROM users WHERE name = 'Zoë Nieuw'"});
    EXPECT_EQ(found.out, "Köln|Dutch\n") << found.err;

    // The program reads the log just once, so the test first waits until the call has been logged
    // to its end.
    ASSERT_TRUE(wait_until([&] { return log_lines("Zoë Nieuw logged off") == 1; })) << log();
    // env sets the locale for this one grep, so that the pattern and the log are read as UTF-8
    // whatever locale the tests run in. Status 0 means that at least one line matched.
    const test_support::ProgramRun grep = test_support::run_program(
        "/usr/bin/env", {"LC_ALL=C.UTF-8", "grep", "Zoë Nieuw registered", system.file("PEXHOST.LOG")});
    EXPECT_EQ(grep.status, 0) << grep.err;
    EXPECT_NE(grep.out.find(" node 1 Zoë Nieuw registered as a new user from 127.0.0.1\n"), std::string::npos)
        << grep.out;

    // The password the caller chose in CP437 is his, typed again at the next call.
    Caller again(server.port());
    // The name is typed in another case, with the CP437 byte unchanged, and still finds the
    // record. The password is sent exactly as it was chosen, byte 89 included.
    ASSERT_TRUE(again.log_in("zo\x89 NIEUW", "w\x89tering"));
    EXPECT_TRUE(wait_until([&] { return log_lines("Zoë Nieuw logged on from 127.0.0.1") == 1; })) << log();
}

// The window the caller reports decides the menu's box: framed on 80 columns, without the
// frame and cut at the width on 40, each line ending before the edge.
TEST_F(telnet_node, the_menu_fits_the_width_the_caller_reports) {
    // One server takes the calls for all three widths, so the width must belong to the call and
    // not to the server.
    Server server(system);
    for (const int columns : {80, 40, 20}) {
        SCOPED_TRACE(columns);
        // The calls of the width before have ended: the caller is on no node, and the
        // address has no call logging in.
        ASSERT_TRUE(every_call_ended());
        Caller caller(server.port(), true, "127.0.0.1", columns);
        ASSERT_TRUE(caller.log_in(caller_name, caller_password));
        const std::string screen = caller.screen();
        // The last clear-screen sequence marks where the menu begins. What was shown earlier, such
        // as the login, is left out of the measuring.
        const std::size_t menu = screen.rfind("\x1b[2J");
        ASSERT_NE(menu, std::string::npos);
        // Byte C9 is the frame's upper left corner in CP437. Comparing two booleans checks both
        // directions: the corner must be there on 80 columns and must be missing on 40 and 20.
        EXPECT_EQ(screen.find('\xC9', menu) != std::string::npos, columns == 80) << screen.substr(menu);
        // Each line of the menu, its colours left out, within the width.
        std::string plain;
        for (std::size_t at = menu + 7; at < screen.size(); ++at) {
            if (screen[at] == '\x1b') {
                // Jumps to the m that ends a colour sequence, and the loop's own step then moves
                // past it. For ESC [0;1;36m followed by a letter, the next character looked at is
                // that letter. This relies on the sequences after the clear being colour sequences
                // that end in m.
                at = screen.find('m', at);
                continue;
            }
            plain += screen[at];
        }
        std::size_t begin = 0;
        // Takes the text one CR LF at a time and steps two bytes over each. A line's length is the
        // distance between two breaks, so on 20 columns it may be at most 20 characters.
        for (std::size_t end; (end = plain.find("\r\n", begin)) != std::string::npos; begin = end + 2)
            EXPECT_LE(end - begin, static_cast<std::size_t>(columns)) << plain.substr(begin, end - begin);
        // Every word of the menu's lines whole on one line, every choice's key among them.
        std::string words_shown = plain;
        // A line break becomes one blank, so words on neighbouring lines stay apart. A word cut in
        // two by a break would keep a blank inside and not be found below.
        for (std::size_t at; (at = words_shown.find("\r\n")) != std::string::npos;)
            words_shown.replace(at, 2, " ");
        // The blanks at both ends let the first and the last word be found by the same search,
        // which wants a blank on either side.
        words_shown = " " + words_shown + " ";
        for (const char *word : {"Harbour", "Light", "BBS", "-", "main", "menu", "[F]", "File", "areas", "[M]",
                                 "Messages", "[G]", "Goodbye"})
            EXPECT_NE(words_shown.find(std::string(" ") + word + " "), std::string::npos) << word << "\n" << plain;
        caller.send("g");
        ASSERT_TRUE(caller.expect("Leave Harbour Light?"));
        caller.send("y");
        EXPECT_TRUE(caller.wait_closed());

        // A host prompt longer than the width breaks at its blanks, each line within it.
        Caller stranger(server.port(), true, "127.0.0.1", columns);
        ASSERT_TRUE(stranger.expect("Your name: "));
        stranger.send("Nina Newcomer\r\n");
        ASSERT_TRUE(stranger.expect("[Y/n] "));
        // The colour of the question. Its last appearance on the screen is where the question
        // starts, so earlier text in the same colour is passed over.
        const std::string prompt_colour = "\x1b[0;1;33m";
        const std::string &seen = stranger.screen();
        std::string asked; // from the question's colour on, colours left out
        for (std::size_t at = seen.rfind(prompt_colour) + prompt_colour.size(); at < seen.size(); ++at) {
            if (seen[at] == '\x1b') {
                at = seen.find('m', at);
                continue;
            }
            asked += seen[at];
        }
        std::string prompt;
        std::size_t from = 0;
        for (std::size_t end; (end = asked.find("\r\n", from)) != std::string::npos; from = end + 2) {
            EXPECT_LE(end - from, static_cast<std::size_t>(columns)) << asked;
            // The break stands where the prompt had a blank, so joining the pieces with one blank
            // gives the prompt back. A lost or doubled blank, or a break inside a word, makes the
            // comparison below fail.
            prompt += asked.substr(from, end - from) + " ";
        }
        prompt += asked.substr(from);
        // The prompt is 63 characters long with its closing blank, so it has room on 80 columns
        // and is wider than both 40 and 20.
        EXPECT_EQ(prompt, "Nina Newcomer is not known here. Register as a new user? [Y/n] ") << asked;
        // Declining leads back to the name prompt and leaves no user behind, so the same name is
        // unknown again at the next width.
        stranger.send("n");
        ASSERT_TRUE(stranger.expect("Your name: "));
    }
}

TEST_F(telnet_node, names_with_control_characters_or_on_the_refused_list_are_refused) {
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the server starts.
    std::ofstream(system.file("TRASHCAN.CTL")) << "Bad Dropper\n";
    Server server(system);
    {
        Caller caller(server.port(), false);
        ASSERT_TRUE(caller.expect("Your name: "));
        // The name is refused, but the call goes on: the name prompt comes again, and the next
        // name is sent on the same connection.
        caller.send("Evil\x01Name\r\n");
        EXPECT_TRUE(caller.expect("Control characters are not allowed in a name."));
        EXPECT_TRUE(caller.expect("Your name: "));
        // An escape sequence is a key that does nothing: never echoed, never in the name.
        caller.send("Evil\x1b[2JName\r\n");
        EXPECT_TRUE(caller.expect("EvilName is not known here."));
        EXPECT_EQ(caller.screen().find("Evil\x1b"), std::string::npos);
    }
    Caller caller(server.port());
    ASSERT_TRUE(caller.expect("Your name: "));
    // Lower case still matches the entry \"Bad Dropper\". The log line below has the name as it
    // was typed.
    caller.send("bad dropper\r\n");
    EXPECT_TRUE(caller.expect("may not log in here"));
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("bad dropper refused: the name is on the list") == 1; })) << log();
    EXPECT_EQ(log_lines("the name is on the list of refused names (from 127.0.0.1)"), 1) << log();
    // The red "Sorry" is not left to the caller's shell: the attributes are reset last.
    EXPECT_NE(caller.screen().find("may not log in here."), std::string::npos);
    EXPECT_TRUE(caller.screen().ends_with("\x1b[0m")) << caller.screen();
}

TEST_F(telnet_node, menus_move_and_logoff_raises_no_event) {
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    // Each row starts in the menu the row before it left, so the order matters. The same letter
    // can lead elsewhere from another menu: M goes from FILES to MAIN, and m goes from MAIN to
    // MESSAGES. Upper and lower case both work.
    const struct {
        const char *key, *shows, *menu;
    } moves[] = {{"f", "File areas", "FILES"},
                 {"M", "main menu", "MAIN"},
                 {"x", nullptr, "MAIN"},
                 {"m", "Message areas", "MESSAGES"},
                 {"g", "Leave Harbour Light?", "GOODBYE"},
                 {"n", "main menu", "MAIN"},
                 {"G", "Leave Harbour Light?", "GOODBYE"}};
    for (const auto &move : moves) {
        SCOPED_TRACE(move.key);
        caller.send(move.key);
        // The x row has no text to wait for, since the key does nothing. The node must still be
        // shown in MAIN afterwards.
        if (move.shows != nullptr) {
            ASSERT_TRUE(caller.expect(move.shows));
        }
        int status = 0;
        const std::string nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
        EXPECT_EQ(status, 0);
        // The table's first line is the header and its second is node 1, the node this caller is
        // on.
        std::istringstream table(nodes);
        std::string header, first;
        std::getline(table, header);
        std::getline(table, first);
        EXPECT_NE(first.find("busy   Sam Caller"), std::string::npos) << nodes;
        EXPECT_NE(first.find(move.menu), std::string::npos) << nodes;
    }
    // The last row of the table left the caller at the Goodbye question, which this key answers.
    caller.send("y");
    EXPECT_TRUE(caller.expect("Goodbye!"));
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged off") == 1; })) << log();
    // An orderly goodbye must leave none of the marks of a dropped call: no carrier line, no name
    // in TRASHCAN.CTL, and the level still at 50.
    EXPECT_EQ(log_lines("carrier lost"), 0);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(stored_level(system, caller_name), 50);
    int status = 0;
    const std::string nodes = run_pexhost({"nodes", "--sysdir", system.path()}, "", status);
    EXPECT_NE(nodes.find("   1  free"), std::string::npos) << nodes;
}

// Follows a drop in FILES through its consequences: a message to the caller, the name in
// TRASHCAN.CTL and the level lowered from 50 to 5. The second call shows that the entry takes
// effect while the same server runs on.
TEST_F(telnet_node, drop_in_files_punishes_and_the_next_call_is_refused) {
    Server server(system);
    {
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(caller_name, caller_password));
        caller.send("f");
        ASSERT_TRUE(caller.expect("File areas"));
        // Waiting for the menu's prompt makes sure the caller is in FILES before the connection is
        // closed. The menu he drops in decides what happens to him.
        ASSERT_TRUE(caller.expect("Your choice: "));
        caller.close_now();
    }
    // The posted message is the first sign that the drop has been dealt with. The log line and the
    // stored level can follow later and are polled for on their own.
    ASSERT_TRUE(wait_until([&] { return stored_messages(system).size() == 1; })) << log();
    // The host's line comes once the modules have had their say, with what the drop cost.
    EXPECT_TRUE(wait_until([&] {
        return log_lines("Sam Caller: carrier lost in FILES (the caller closed the connection); level 50 -> 5") == 1;
    })) << log();
    EXPECT_EQ(log_lines("Sam Caller Dropped Carrier in FILES!"), 1) << log();
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "Sam Caller\n");
    // The record is written back once the carrier handlers have returned, just after the post.
    EXPECT_TRUE(wait_until([&] { return stored_level(system, caller_name) == 5; })) << stored_level(system, caller_name);
    const auto posted = stored_messages(system);
    EXPECT_EQ(posted[0].to, "Sam Caller");
    EXPECT_EQ(posted[0].subject, "You dropped carrier");

    Caller again(server.port());
    ASSERT_TRUE(again.expect("Your name: "));
    again.send(caller_name + "\r\n");
    // The refusal comes right after the name, before a password is asked for.
    EXPECT_TRUE(again.expect("may not log in here"));
    EXPECT_TRUE(again.wait_closed());
}

// The demo's story through the telnet node: the caller drops in FILES and is punished, is
// refused, the sysop lists the refusals and lifts this one, and the caller is let in again
// with the level the punishment took.
TEST_F(telnet_node, a_lifted_refusal_lets_the_caller_in_again_with_the_old_level) {
    Server server(system);
    {
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(caller_name, caller_password));
        caller.send("f");
        ASSERT_TRUE(caller.expect("Your choice: "));
        caller.close_now();
    }
    int status = -1;
    std::string listed;
    // Runs the command again until the punishment is listed. The last output and status stay in
    // the outer variables, so the checks below and the failure message use the run that ended the
    // wait.
    ASSERT_TRUE(wait_until([&] {
        listed = run_pexhost({"refusals", "--sysdir", system.path()}, "", status);
        return listed.find("punished") != std::string::npos;
    })) << listed
        << log();
    EXPECT_EQ(status, 0);
    EXPECT_NE(listed.find("1: Sam Caller - "), std::string::npos) << listed;
    EXPECT_NE(listed.find(" punished on node 1 in FILES, 1 line added, level 50 -> 5, message 1 in area 1\n"),
              std::string::npos)
        << listed;
    {
        Caller refused(server.port());
        ASSERT_TRUE(refused.expect("Your name: "));
        refused.send(caller_name + "\r\n");
        EXPECT_TRUE(refused.expect("may not log in here"));
    }

    // Two blanks and another case still name the same user. The answer gives the name as stored,
    // and shows that both effects are undone: the line is taken out and the level goes from 5 back
    // to 50.
    const std::string lifted = run_pexhost({"refusals", "lift", "sam  CALLER", "--sysdir", system.path()}, "", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(lifted, "refusal of Sam Caller lifted (by the sysop): 1 line taken out of TRASHCAN.CTL, level 5 -> 50\n");
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(stored_level(system, caller_name), 50);
    // Work done from the command line is logged under node 0, apart from the caller's own node 1.
    EXPECT_EQ(log_lines("node 0 refusal of Sam Caller lifted (by the sysop)"), 1) << log();

    // Let in again, the caller is told of the module's message before the first menu.
    Caller again(server.port());
    ASSERT_TRUE(again.log_in(caller_name, caller_password, "You have 1 new message")) << again.screen();
    again.send("g");
    ASSERT_TRUE(again.expect("Leave Harbour Light?"));
    again.send("y");
    EXPECT_TRUE(again.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged off") == 1; })) << log();
    // Checked again after a whole call, because a call writes the user's record back at its end
    // and the restored level has to survive that.
    EXPECT_EQ(stored_level(system, caller_name), 50);
}

// The counterpart of the drop in FILES: the connection is closed in the same way, but from the
// Goodbye menu. The loss of carrier is logged and nobody is punished.
TEST_F(telnet_node, drop_in_goodbye_does_nothing) {
    Server server(system);
    {
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(caller_name, caller_password));
        caller.send("g");
        ASSERT_TRUE(caller.expect("Leave Harbour Light?"));
        ASSERT_TRUE(caller.expect("Your choice: "));
        caller.close_now();
    }
    ASSERT_TRUE(wait_until([&] { return log_lines("carrier lost in GOODBYE") == 1; })) << log();
    // The node is free again once the handlers have run and the record is written back.
    ASSERT_TRUE(wait_until([&] {
        int status = 0;
        return run_pexhost({"nodes", "--sysdir", system.path()}, "", status).find("   1  free") != std::string::npos;
    }));
    // These checks are for things that must not have happened, so they mean something only after
    // the wait above. Made earlier, they could pass simply because the handlers had not run yet.
    EXPECT_EQ(log_lines("Dropped Carrier"), 0);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(stored_level(system, caller_name), 50);
    EXPECT_TRUE(stored_messages(system).empty());
}

// Runs the same silence under both settings of IdleHangUp. With LogOff the call ends like an
// ordinary goodbye and the level stays at 50; with DropCarrier it counts as a lost carrier and
// brings the punishment.
TEST_F(telnet_node, an_idle_caller_is_warned_then_logged_off_or_dropped_as_set) {
    struct Case {
        const char *hang_up;
        std::string logged, trashcan;
        int level;
    } cases[] = {
        {"LogOff", "Sam Caller: idle for 3 seconds in MAIN; logged off", "", 50},
        {"DropCarrier", "Sam Caller: carrier lost in MAIN (idle for 3 seconds)", "Sam Caller\n", 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hang_up);
        // Each case gets its own copy of the system, since the DropCarrier case changes the level
        // and TRASHCAN.CTL. The log is therefore read from this copy and not through the fixture's
        // log_lines.
        SystemCopy copy;
        copy.add_user(caller_name, caller_password);
        // The call ends after 3 seconds without a key and the warning is set to 2 seconds before
        // that, so it is due about 1 second after the last key.
        copy.set_ini_value("pexhost.ini", "IdleTimeout", "3");
        copy.set_ini_value("pexhost.ini", "IdleWarnings", "2");
        copy.set_ini_value("pexhost.ini", "IdleHangUp", c.hang_up);
        Server server(copy);
        Caller caller(server.port());
        ASSERT_TRUE(caller.log_in(caller_name, caller_password));
        EXPECT_TRUE(caller.expect("\a\r\nAre you still there? Without a key, this call ends in 2 seconds."));
        EXPECT_TRUE(caller.wait_closed(15s));
        // An empty trashcan stands for the LogOff case here. The closing line must be shown in
        // that case and must be missing when the carrier is dropped.
        EXPECT_EQ(caller.screen().find("No key for 3 seconds: the call ends. Goodbye.") != std::string::npos,
                  c.trashcan.empty())
            << caller.screen();
        const std::string log_path = copy.file("PEXHOST.LOG");
        EXPECT_TRUE(wait_until([&] { return count_lines_containing(log_path, c.logged) == 1; })) << read_text(log_path);
        EXPECT_TRUE(wait_until([&] { return read_text(copy.file("TRASHCAN.CTL")) == c.trashcan; }));
        EXPECT_TRUE(wait_until([&] { return stored_level(copy, caller_name) == c.level; }));
    }
}

// Alt-H from the console, as `pexhost console 1` sends it for a terminal's ESC h.
void press_alt_h(const SystemCopy &system) {
    int status = 0;
    // The two bytes are the console's whole input; after them it meets the end of input and
    // detaches. The hang-up takes place in the node, so the tests wait for its effects after this
    // returns.
    run_pexhost({"console", "--sysdir", system.path(), "1"}, "\x1bh", status);
    EXPECT_EQ(status, 0);
}

// With the module's settings as they come, the module takes the key and hangs up itself. The log
// names the sysop as the cause, and the caller keeps his level and stays off the list.
TEST_F(telnet_node, alt_h_from_the_console_hangs_up_without_punishment) {
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    caller.send("f");
    ASSERT_TRUE(caller.expect("File areas"));
    press_alt_h(system);
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("Sysop pressed [ALT][H] in FILES!") == 1; })) << log();
    EXPECT_TRUE(wait_until([&] { return log_lines("line dropped in FILES (the module hung up the line)") == 1; }));
    EXPECT_EQ(log_lines("Dropped Carrier"), 0);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(stored_level(system, caller_name), 50);
}

TEST_F(telnet_node, alt_h_with_local_hang_up_punishes_the_caller) {
    // With this setting the module leaves the key alone and the host drops the line instead. The
    // module then treats that as a dropped carrier, and the caller is punished for it.
    system.set_ini_value("QUENLOW.INI", "LocalHangUp", "Yes");
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    caller.send("f");
    ASSERT_TRUE(caller.expect("File areas"));
    press_alt_h(system);
    EXPECT_TRUE(caller.wait_closed());
    // The message is part of the punishment, so its arrival is the sign to wait for before the log
    // and TRASHCAN.CTL are read.
    ASSERT_TRUE(wait_until([&] { return stored_messages(system).size() == 1; })) << log();
    EXPECT_EQ(log_lines("line dropped in FILES (the sysop pressed Alt-H and no module took the key)"), 1) << log();
    EXPECT_EQ(log_lines("Sam Caller Dropped Carrier in FILES!"), 1);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "Sam Caller\n");
}

TEST_F(telnet_node, console_shows_the_callers_screen_in_utf8) {
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    int status = 0;
    // No keys: the console attaches, shows the screen so far and detaches at end of input.
    const std::string shown = run_pexhost({"console", "--sysdir", system.path(), "1"}, "", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(shown.find("Sam Caller in MAIN"), std::string::npos) << shown;
    // The caller is sent this corner as the CP437 bytes C9 CD. The console must turn them into the
    // Unicode characters 2554 and 2550 for the sysop's terminal.
    EXPECT_NE(shown.find("\u2554\u2550"), std::string::npos) << shown; // ╔═ as UTF-8
    caller.send("x");                                                  // the caller is still online
    caller.send("g");
    EXPECT_TRUE(caller.expect("Leave Harbour Light?"));
}

TEST_F(telnet_node, all_nodes_busy_turns_the_next_caller_away) {
    // With a single node, one caller who has got no further than the name prompt is enough to fill
    // the system.
    Server server(system, {"--nodes", "1"});
    Caller first(server.port());
    ASSERT_TRUE(first.expect("Your name: "));
    Caller second(server.port());
    EXPECT_TRUE(second.expect("All 1 nodes are busy"));
    EXPECT_TRUE(second.wait_closed());
    EXPECT_TRUE(first.expect("")); // the first caller is untouched
    // The first call must still take input after the second was turned away.
    first.send(caller_name + "\r\n");
    EXPECT_TRUE(first.expect("Password: "));
}

// One user, one call: a second login of a caller on line is refused before it takes a node,
// is neither punished nor a loss of carrier, and leaves the first call as it was; once the
// first call ends, the user may call again.
TEST_F(telnet_node, a_second_call_of_a_user_on_line_is_refused_and_the_first_goes_on) {
    Server server(system);
    Caller first(server.port());
    ASSERT_TRUE(first.log_in(caller_name, caller_password));
    {
        Caller second(server.port());
        ASSERT_TRUE(second.expect("Your name: "));
        second.send("sam  CALLER\r\n"); // the same user, as names compare
        ASSERT_TRUE(second.expect("Password: "));
        // The password is the right one, so the refusal that follows is due to the call already on
        // line and not to a failed login.
        second.send(caller_password + "\r\n");
        EXPECT_TRUE(second.expect("You are already on line on another node. Goodbye."));
        EXPECT_TRUE(second.wait_closed());
    }
    EXPECT_TRUE(wait_until([&] {
        return log_lines("Sam Caller is already on line (1 call(s) at once); this call ends") == 1;
    })) << log();
    // The first caller moves on to another menu and then leaves in the ordinary way, which shows
    // that his call was not disturbed by the refused one.
    first.send("f");
    EXPECT_TRUE(first.expect("File areas"));
    first.send("g");
    ASSERT_TRUE(first.expect("Leave Harbour Light?"));
    first.send("y");
    EXPECT_TRUE(first.wait_closed());
    EXPECT_TRUE(wait_until([&] { return log_lines("Sam Caller logged off") == 1; })) << log();
    EXPECT_EQ(log_lines("carrier lost"), 0) << log();
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(stored_level(system, caller_name), 50);

    // Both calls' processes are gone (the first's node free, the second's login over), so
    // that the call again counts against neither the user nor the address.
    ASSERT_TRUE(every_call_ended());
    Caller again(server.port());
    EXPECT_TRUE(again.log_in(caller_name, caller_password)) << again.screen() << log();
}

// Stopping the server is not the caller's doing. He is told of it and logged off, although he is
// in FILES, where losing the connection himself would have cost him his level.
TEST_F(telnet_node, sigterm_logs_callers_off_without_punishment) {
    Server server(system);
    Caller caller(server.port());
    ASSERT_TRUE(caller.log_in(caller_name, caller_password));
    caller.send("f");
    ASSERT_TRUE(caller.expect("File areas"));
    // stop gives back the server's exit status, and 0 means an orderly end. The server is finished
    // by then, so the log is read below without polling.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(caller.expect("shutting down"));
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_EQ(log_lines("Sam Caller logged off"), 1) << log();
    EXPECT_EQ(log_lines("carrier lost"), 0);
    EXPECT_EQ(read_text(system.file("TRASHCAN.CTL")), "");
    EXPECT_EQ(log_lines("pexhost serve stopping: 1 caller logged off"), 1) << log();
    EXPECT_EQ(log_lines("pexhost serve stopped"), 1);
}

TEST_F(telnet_node, sigterm_while_a_module_waits_for_a_key_logs_the_caller_off) {
    // Without QUENLOW.INI the module shows its warning at login and waits for Enter.
    std::remove(system.file("QUENLOW.INI").c_str());
    system.set_ini_value("pexhost.ini", "Required", "No");
    Server server(system);
    Caller caller(server.port());
    // The login is typed out step by step because the call halts at the module's pause, before the
    // first menu.
    ASSERT_TRUE(caller.expect("Your name: "));
    caller.send(caller_name + "\r\n");
    ASSERT_TRUE(caller.expect("Password: "));
    caller.send(caller_password + "\r\n");
    ASSERT_TRUE(caller.expect("to continue."));
    // The stop has to reach a node that is waiting for a key inside the module and not in a menu.
    // The call must still end as a logoff and not as a lost carrier.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_TRUE(caller.wait_closed());
    EXPECT_EQ(log_lines("Sam Caller logged off"), 1) << log();
    EXPECT_EQ(log_lines("carrier lost"), 0) << log();
    EXPECT_EQ(log_lines("pexhost serve stopped"), 1) << log();
}

} // namespace
} // namespace node_test
