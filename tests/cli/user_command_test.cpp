// `pexhost user` as a sysop types it: transcripts of every subcommand against a real user
// base, the password read from a pipe, and from a terminal (a pseudo-terminal) with echo
// off, asked twice.
#include "pexhost/cli/UserCommand.h"
#include "pexhost/users/UserStore.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <sstream>

namespace pexhost {
namespace {

using test_support::TemporaryDirectory;

// Calls run_user_command inside the test process with string streams, so statuses and both outputs
// can be compared in full; only the terminal test forks, because there the command needs a
// terminal as its standard input. The steps of a test share nothing but the database file, so the
// tables are transcripts in which a step builds on those before it. Whether a password or language
// was really stored is checked by opening the user base again, not by believing the command's
// output.
struct user_command : testing::Test {
    // Declared before database, whose initial value asks it for a path.
    TemporaryDirectory directory;
    std::string database = directory.file("users.db");

    struct Result {
        int status;
        std::string out, err;
    };
    // Runs one command line, given without the leading "pexhost user". The -1 is not a valid
    // descriptor; only passwd_from_pipe passes a real one.
    Result run(const std::vector<std::string> &args, int input = -1) {
        std::ostringstream out, err;
        const int status = run_user_command(args, database, input, out, err);
        return {status, out.str(), err.str()};
    }
    // Runs `passwd NAME` with the given bytes on a pipe as its input.
    Result passwd_from_pipe(const std::string &name, const std::string &input) {
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        // The whole input is written before anything reads it, so it has to fit in the pipe's
        // buffer. The longest case is 5001 bytes; an input larger than the buffer would block here
        // for good.
        EXPECT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // Closed before the command runs, so that it meets the end of the input. The cases with no
        // newline and with no input at all depend on it.
        close(ends[1]);
        Result result = run({"passwd", name}, ends[0]);
        close(ends[0]);
        return result;
    }
    // Opens the user base anew, so the answer comes from what was stored. A failed check leaves
    // matches false and is reported as a failure of its own.
    bool password_matches(const std::string &name, const std::string &password) {
        std::unique_ptr<UserStore> store;
        bool matches = false;
        EXPECT_TRUE(UserStore::open(database, store).ok());
        EXPECT_TRUE(store->check_password(name, password, matches).ok());
        return matches;
    }
};

TEST_F(user_command, transcript_of_add_set_show_list_remove) {
    // A wrong command line: the message, the command's usage line and where its help is.
    const auto usage = [](const std::string &command, const std::string &operands, const std::string &message) {
        // With an empty command the path is just "pexhost user", as for an unknown command. With
        // "add" it is "pexhost user add", and that path is used three times: before the message,
        // in the usage line and in the pointer to the help.
        const std::string path = "pexhost user" + (command.empty() ? "" : " " + command);
        return path + ": " + message + "\nUsage: " + path + " [OPTIONS]" + operands + "\n(" + path +
               " --help tells more)\n";
    };
    // Follows the message for an unknown option only, since such a word may have been meant as a
    // name.
    const std::string dash = " (a word that begins with '-' goes after --)";
    // The order matters. Refused adds use up no number, so Anna de Vries becomes user 2 after
    // several failures. A set with one bad field changes none: level=40 is refused twice along
    // with its neighbour, and show still gives 30. Names are found whatever their case and
    // reported as stored. 2027-02-29 is refused because 2027 is not a leap year.
    const struct {
        std::vector<std::string> args;
        // 2 goes with a wrong command line and its usage text; 1 goes with a well-formed command
        // that is refused for its values or for a user that is not there.
        int status;
        std::string out, err;
    } steps[] = {
        {{"list"}, 0, "no users\n", ""},
        {{"add", "John Caller", "--alias", "Johnny", "--city=Rotterdam", "--phone", "010-5551234", "--language",
          "English", "--level", "20", "--expire-level", "5"},
         0,
         "added user 1: John Caller\n",
         ""},
        {{"add", "john CALLER"}, 1, "", "pexhost user: a user named John Caller already exists (number 1)\n"},
        {{"add", "Anna de Vries", "--level", "70000"},
         1,
         "",
         "pexhost user: level must be a whole number from 0 to 65535, not \"70000\"\n"},
        {{"add", "Anna de Vries", "--colour", "red"}, 2, "", usage("add", " NAME", "unknown option --colour" + dash)},
        {{"add", "Anna de Vries", "--name", "Other"}, 2, "", usage("add", " NAME", "unknown option --name" + dash)},
        {{"add", "Anna de Vries", "--city"}, 2, "", usage("add", " NAME", "--city needs a value (C)")},
        {{"add", "Anna de Vries", "Utrecht"}, 2, "", usage("add", " NAME", "unexpected 'Utrecht'")},
        {{"add", " Anna"}, 1, "", "pexhost user: name starts with a blank\n"},
        {{"add", "New"},
         1,
         "",
         "pexhost user: the name \"new\" is reserved: typed at the login, it starts the registration of a new user\n"},
        {{"add", "Anna de Vries", "--level=30"}, 0, "added user 2: Anna de Vries\n", ""},
        {{"set", "JOHN CALLER", "city=Den Haag", "level=30"}, 0, "changed user 1: John Caller\n", ""},
        {{"set", "John Caller", "level=40", "alias=" + std::string(36, 'x')},
         1,
         "",
         "pexhost user: alias is longer than 35 characters\n"},
        {{"set", "John Caller", "name=new"},
         1,
         "",
         "pexhost user: the name \"new\" is reserved: typed at the login, it starts the registration of a new user\n"},
        {{"set", "John Caller", "city"}, 2, "", usage("set", " NAME FIELD=VALUE...", "'city' is not FIELD=VALUE")},
        {{"set", "John Caller", "shoe=42"},
         2,
         "",
         usage("set", " NAME FIELD=VALUE...",
               "unknown field 'shoe' (the fields are name alias city phone language "
               "level expire-level expires)")},
        {{"set", "John Caller", "level=40", "expires=2027-02-29"},
         1,
         "",
         "pexhost user: expires must be a date YYYY-MM-DD (or empty to clear it), not \"2027-02-29\"\n"},
        {{"set", "John Caller", "expires=2027-06-30"}, 0, "changed user 1: John Caller\n", ""},
        {{"set", "John Caller"}, 2, "", usage("set", " NAME FIELD=VALUE...", "give NAME FIELD=VALUE...")},
        {{"set", "Nobody", "level=1"}, 1, "", "pexhost user: no user named Nobody\n"},
        {{"show", "john caller"},
         0,
         "number:       1\n"
         "name:         John Caller\n"
         "alias:        Johnny\n"
         "city:         Den Haag\n"
         "phone:        010-5551234\n"
         "language:     English\n"
         "level:        30\n"
         "expire-level: 5\n"
         "password:     not set\n"
         "expires:      2027-06-30\n"
         "calls:        0\n"
         "time today:   0 min 0 s\n"
         "refusals:     none\n",
         ""},
        {{"set", "John Caller", "expires="}, 0, "changed user 1: John Caller\n", ""},
        {{"show", "Nobody"}, 1, "", "pexhost user: no user named Nobody\n"},
        {{"show"}, 2, "", usage("show", " NAME", "give NAME")},
        {{"show", "John", "Caller"}, 2, "", usage("show", " NAME", "unexpected 'Caller'")},
        {{"list"},
         0,
         "number  level  expire-level  name\n"
         "     1     30             5  John Caller (Johnny)\n"
         "     2     30             0  Anna de Vries\n",
         ""},
        {{"list", "--names"}, 0, "John Caller\nAnna de Vries\n", ""},
        {{"list", "all"}, 2, "", usage("list", "", "unexpected 'all'")},
        {{"remove", "Nobody"}, 1, "", "pexhost user: no user named Nobody\n"},
        {{"remove", "JOHN caller"}, 0, "removed user 1: John Caller\n", ""},
        {{"show", "John Caller"}, 1, "", "pexhost user: no user named John Caller\n"},
        {{"frobnicate"}, 2, "", usage("", " COMMAND ...", "unknown command 'frobnicate'")},
    };
    for (const auto &step : steps) {
        // Rebuilds the command line as typed, so that a failure names its step.
        std::string line;
        for (const auto &arg : step.args)
            line += " " + arg;
        SCOPED_TRACE("pexhost user" + line);
        const Result result = run(step.args);
        // Not fatal, so the transcript runs on; a failed step can therefore make later ones fail
        // too.
        EXPECT_EQ(result.status, step.status);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, step.err);
    }
}

TEST_F(user_command, help_goes_to_standard_output_and_no_command_is_a_usage_error) {
    const Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the start, so this asks whether the help begins with
    // the usage line.
    EXPECT_EQ(help.out.rfind("Usage: pexhost user [OPTIONS] COMMAND ...\n", 0), 0u) << help.out;
    // The line break and the two blanks on either side pin a row of the command list, not a
    // mention of passwd in running text.
    EXPECT_NE(help.out.find("\n  passwd  "), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    const Result nothing = run({});
    EXPECT_EQ(nothing.status, 2);
    EXPECT_EQ(nothing.out, "");
    EXPECT_EQ(nothing.err, "pexhost user: give a COMMAND\nUsage: pexhost user [OPTIONS] COMMAND ...\n"
                           "(pexhost user --help tells more)\n");
    // Called directly, since run would pass the fixture's database and this case is about having
    // none configured.
    std::ostringstream out, err;
    EXPECT_EQ(run_user_command({"list"}, "", out, err), 1);
    EXPECT_EQ(err.str(), "pexhost user: no user base is configured\n");
}

// With Languages = English, Dutch a user is given one of those two, spelt as there, or
// nothing is changed and the sysop is told what the module would send instead.
TEST_F(user_command, a_language_must_be_one_of_languages) {
    // This overload takes the settings along with the path, which is how the command learns the
    // allowed languages and the default.
    UserBaseAccess access;
    access.database_path = database;
    access.default_language = "English";
    access.languages = {"English", "Dutch"};
    const std::string klingon = "pexhost user: language \"Klingon\" is not one of Languages in pexhost.ini "
                                "(English, Dutch); the module would send this user the messages of English\n";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        // Null means that the user must not exist, as after the refused add.
        const char *language_after; // John Caller's, once the step ran
    } steps[] = {
        {{"add", "John Caller", "--language", "Klingon"}, 1, klingon, nullptr},
        {{"add", "John Caller"}, 0, "", "English"},
        {{"set", "John Caller", "language=Klingon"}, 1, klingon, "English"},
        {{"set", "John Caller", "language=dutch", "city=Delft"},
         1,
         "pexhost user: language \"dutch\" is not one of Languages in pexhost.ini (English, Dutch); the module "
         "would send this user the messages of English\n",
         "English"},
        {{"set", "John Caller", "language=Dutch"}, 0, "", "Dutch"},
        {{"add", "Anna de Vries", "--language=Dutch"}, 0, "", "Dutch"},
    };
    for (const auto &step : steps) {
        std::ostringstream out, err;
        SCOPED_TRACE(step.args[0] + " " + step.args.back());
        EXPECT_EQ(run_user_command(step.args, access, out, err), step.status) << err.str();
        EXPECT_EQ(err.str(), step.err);
        // Opened again for each step, after the command has returned, so it reads what that step
        // left behind.
        std::unique_ptr<UserStore> store;
        ASSERT_TRUE(UserStore::open(database, store).ok());
        std::optional<UserFields> john;
        ASSERT_TRUE(store->find("John Caller", john).ok());
        if (step.language_after == nullptr) {
            EXPECT_FALSE(john.has_value());
            continue;
        }
        ASSERT_TRUE(john.has_value());
        EXPECT_EQ(john->language, step.language_after);
        // Holds for every step, since the only one that gives a city is refused.
        EXPECT_EQ(john->city, "") << "a refused step changes nothing";
    }
}

// The SSH keys of a user: a file that cannot be read is named with the reason, and a user
// with no keys is said to have none.
TEST_F(user_command, key_add_says_why_a_file_cannot_be_read_and_list_says_when_there_are_none) {
    ASSERT_EQ(run({"add", "Anna de Vries"}).status, 0);
    // One line of a public key file: the key type, the key itself and a comment. The list shows
    // the type and the comment again but puts the fingerprint in place of the key.
    const std::string key_line =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA3fEzhLLN16Yzt2HqbG41lHyHrlA60cIIFxJtxrH/hs anna@example\n";
    // Belongs to key_line; the two have to be changed together.
    const std::string fingerprint = "SHA256:2vE8T2IGV8HjiT2Zxxj9QtCxV4zBQ0u+hlKHw4o9+0k";
    directory.write("anna.pub", key_line);
    // Writing a file inside it is what makes "folder" a directory that can be offered as a key
    // file.
    directory.write("folder/kept", "");
    // The second list comes after two refused adds and must still find no keys. The last one asks
    // in lower case and finds the same user.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } steps[] = {
        {{"key", "list", "Anna de Vries"}, 0, "Anna de Vries has no SSH keys\n", ""},
        {{"key", "add", "Anna de Vries", directory.file("missing.pub")},
         1,
         "",
         "pexhost user: cannot read " + directory.file("missing.pub") + ": No such file or directory\n"},
        {{"key", "add", "Anna de Vries", directory.file("folder")},
         1,
         "",
         "pexhost user: cannot read " + directory.file("folder") + ": it is a directory\n"},
        {{"key", "list", "Anna de Vries"}, 0, "Anna de Vries has no SSH keys\n", ""},
        {{"key", "add", "Anna de Vries", directory.file("anna.pub")},
         0,
         "key ssh-ed25519 " + fingerprint + " added for Anna de Vries\n",
         ""},
        {{"key", "list", "anna de vries"}, 0, "ssh-ed25519 " + fingerprint + " anna@example\n", ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.args[1] + " " + step.args.back());
        const Result result = run(step.args);
        EXPECT_EQ(result.status, step.status);
        EXPECT_EQ(result.out, step.out);
        EXPECT_EQ(result.err, step.err);
    }
}

TEST_F(user_command, passwd_takes_one_line_from_a_pipe) {
    ASSERT_EQ(run({"add", "John Caller"}).status, 0);
    const struct {
        const char *name;
        // Only the first line counts, a CR before the LF is dropped, and the end of the input ends
        // a line as well as a newline does. 64 characters are taken and 65 refused. 5000 bytes run
        // into the separate limit of 4096 and get that message, not the one about 64 characters.
        std::string input;
        int status;
        std::string err;
        std::string password; // what then matches; empty: nothing was set
    } cases[] = {
        {"line", "first secret\nsecond line\n", 0, "", "first secret"},
        {"CR LF", "dos secret\r\n", 0, "", "dos secret"},
        {"no newline", "last secret", 0, "", "last secret"},
        {"empty line", "\n", 1, "pexhost user: the password is shorter than 6 characters\n", ""},
        {"one character", "x\n", 1, "pexhost user: the password is shorter than 6 characters\n", ""},
        {"longest the prompt takes", std::string(64, 'q') + "\n", 0, "", std::string(64, 'q')},
        {"longer than the prompt takes", std::string(65, 'q') + "\n", 1,
         "pexhost user: the password is longer than 64 characters (the login prompt takes no more)\n", ""},
        {"nothing", "", 1, "pexhost user: no password given (the input ended)\n", ""},
        {"too long", std::string(5000, 'p') + "\n", 1, "pexhost user: the password is longer than 4096 bytes\n", ""},
    };
    // The last password that was set. After a refusal it must still match: the empty line and the
    // one character both leave "last secret" in force.
    std::string current;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Result result = passwd_from_pipe("john caller", c.input);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        if (c.status == 0) {
            EXPECT_EQ(result.out, "password set for John Caller\n");
            current = c.password;
        }
        // Checked after refusals as well as successes, which is what shows that a refused password
        // changes nothing.
        EXPECT_TRUE(password_matches("John Caller", current));
    }
    EXPECT_NE(run({"show", "John Caller"}).out.find("password:     set\n"), std::string::npos);
    // The password "x" is too short as well, so this also pins that the missing user is what gets
    // reported.
    EXPECT_EQ(passwd_from_pipe("Nobody", "x\n").err, "pexhost user: no user named Nobody\n");
}

// Runs `passwd` in a child whose terminal is a pseudo-terminal, types each answer once its
// prompt shows, and returns everything the terminal showed and the exit status. The child
// exits with 9 when it left the terminal without echo.
struct TerminalRun {
    int status = -1;
    std::string screen;
};

// Gathers the terminal's output in screen until wanted is in it, and gives false when the output
// ends or nothing comes in time. The search covers everything shown so far, so text split over two
// reads is found, but a wanted text that was shown before matches at once. Prompts waited for one
// after another must therefore differ.
bool read_until(int master, std::string &screen, const std::string &wanted) {
    while (screen.find(wanted) == std::string::npos) {
        pollfd ready{master, POLLIN, 0};
        // Only a guard against a hung child; the test never depends on how long this takes.
        if (poll(&ready, 1, 60000) <= 0)
            return false;
        char buffer[256];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            return false; // EIO: the child closed the terminal
        screen.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

TerminalRun passwd_on_terminal(const std::string &database,
                               const std::vector<std::pair<std::string, std::string>> &dialogue) {
    TerminalRun run;
    int master = -1;
    // The child's standard input, output and error all become the new terminal, and master is the
    // end from which this process types and reads the screen.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return run;
    if (child == 0) {
        // No input descriptor is passed here, unlike in the pipe tests. The streams are the real
        // ones, so prompts and messages reach the terminal.
        int status = run_user_command({"passwd", "John Caller"}, database, std::cout, std::cerr);
        termios after{};
        // Looked at after the command has returned: the password is read with echo off, and the
        // terminal must be back to echoing by then.
        if (tcgetattr(STDIN_FILENO, &after) != 0 || !(after.c_lflag & ECHO))
            status = 9;
        // _exit writes out no buffers, so the streams are flushed by hand. It is used because the
        // child is a copy of the test process and must not go on to the remaining tests or run
        // their exit handlers.
        std::cout.flush();
        std::cerr.flush();
        _exit(status);
    }
    // An answer is typed only once its prompt shows. Typed earlier, it could arrive while the
    // terminal still echoes, and the password would be on the screen.
    for (const auto &[prompt, answer] : dialogue) {
        if (!read_until(master, run.screen, prompt))
            break;
        if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            break;
    }
    // The text never comes, so this reads until the child closes the terminal. It has to come
    // before waitpid: a child with more to write than the terminal holds would otherwise wait for
    // a reader while this process waits for the child.
    read_until(master, run.screen, "\x04never shown"); // the rest, up to the child's end
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    // -1 stands for a child ended by a signal, which keeps it apart from the command's own
    // statuses and from 9.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(user_command, passwd_asks_twice_on_a_terminal_without_showing_the_password) {
    ASSERT_EQ(run({"add", "John Caller"}).status, 0);
    const TerminalRun same = passwd_on_terminal(database, {{"New password for John Caller: ", "horse battery staple\n"},
                                                           {"The same password again: ", "horse battery staple\n"}});
    EXPECT_EQ(same.status, 0) << same.screen;
    EXPECT_NE(same.screen.find("password set for John Caller"), std::string::npos) << same.screen;
    // One word of the password is enough to search for, so an echo of only a part that holds it is
    // caught too.
    EXPECT_EQ(same.screen.find("horse"), std::string::npos) << "echoed: " << same.screen;
    EXPECT_TRUE(password_matches("John Caller", "horse battery staple"));

    // Runs against the password set just above, so a change made in spite of the differing answers
    // would show.
    const TerminalRun differ = passwd_on_terminal(
        database, {{"New password for John Caller: ", "new staple\n"}, {"The same password again: ", "new stapel\n"}});
    EXPECT_EQ(differ.status, 1) << differ.screen;
    EXPECT_NE(differ.screen.find("the two passwords differ; nothing was changed"), std::string::npos) << differ.screen;
    // Only the first answer contains "staple"; the second is spelt "stapel", so this looks for an
    // echo at the first prompt.
    EXPECT_EQ(differ.screen.find("staple"), std::string::npos) << "echoed: " << differ.screen;
    // The earlier password still matches, so the failed attempt replaced nothing.
    EXPECT_TRUE(password_matches("John Caller", "horse battery staple"));
}

} // namespace
} // namespace pexhost
