// A caller writes: a new message from the menus' post action, a reply from the reader, a
// draft offered at the logon. Every way in goes through write(): the area and its
// WriteLevel, the flood limits, the head asked, the editor, the post through the session's
// effects, and the draft kept when the line goes while the caller writes. The keys come
// from the call's source of host keys, as the reader's do, so a loss of carrier in the
// editor reaches the session as one in the menu the caller wrote from.
#include "pexhost/call/CallDriver.h"

#include "pexhost/common/AsciiCase.h"
#include "pexhost/config/SystemFile.h"
#include "pexhost/editor/MessageEditor.h"
#include "pexhost/jam/BaseReader.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/mail/MailText.h"
#include "pexhost/posting/Posting.h"

#include <algorithm>
#include <ctime>

namespace pexhost {

namespace {

constexpr uint8_t head_color = 0x0F;
constexpr uint8_t prompt_color = 0x0E;
constexpr uint8_t told_color = 0x0A;
constexpr uint8_t refusal_color = 0x0C;

constexpr std::size_t name_bound = 35; // the user record's name field less its NUL
constexpr std::size_t subject_bound = written_subject_limit;
constexpr std::time_t flood_hour = 60 * 60;

// The caller's terminal with the call's host keys behind it, for the editor and its prompts.
class HostKeyTerminal : public CallerTerminal {
public:
    // Keeps references only, so screen and events must outlive it; write() makes one on its stack
    // for the read_line prompts and the editor.
    HostKeyTerminal(CallerTerminal &screen, CallEvents &events) : screen_(screen), events_(events) {}
    void print(std::string_view cp437) override { screen_.print(cp437); }
    void color(uint8_t attribute) override { screen_.color(attribute); }
    std::optional<char> next_byte() override { return events_.host_key(); }

private:
    CallerTerminal &screen_;
    CallEvents &events_;
};

// Returns a view into the text given, which must outlive it. Only spaces go, not tabs; a text of
// spaces alone comes back empty.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string count_of(int count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Lines of spaces alone count as no text, and so does an empty list. write() uses it to decide
// whether a draft is worth keeping.
bool has_text(const std::vector<std::string> &lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string &line) { return line.find_first_not_of(' ') != std::string::npos; });
}

// Removes the caller's draft once it is posted, thrown away or deleted; one that cannot be
// removed is logged.
void remove_draft(const DraftFile &file, Session &session) {
    if (const Status removed = file.remove(); !removed)
        session.log("the draft of " + session.user().name + " stays: " + removed.message());
}

// "Re: " before the original's subject, once, within the subject's bound.
std::string reply_subject(std::string_view subject) {
    // The prefix is compared without regard to case, so "RE: Hello" stays as it is while "Hello"
    // becomes "Re: Hello"; replies to replies do not pile up prefixes.
    std::string made = subject.size() >= 3 && equal_ignoring_case(subject.substr(0, 3), "Re:")
                           ? std::string(subject)
                           : "Re: " + std::string(subject);
    // Bounded after the prefix is added, so the four characters of "Re: " count against the limit
    // too.
    made = shown_text(made, subject_bound);
    return made;
}

// The messages written by name in the bases since the moment (a JAM date), over every area.
int written_since(const std::string &system_directory, const HostConfig &config, std::string_view name, uint32_t since) {
    int count = 0;
    for (const MessageArea &area : config.areas) {
        std::vector<StoredMessage> messages;
        // Collected because read_each asks for it, then dropped: trouble in one base does not stop
        // the count over the other areas.
        std::vector<std::string> problems;
        (void)BaseReader(system_file(system_directory, area.base_path))
            .read_each(messages, problems, [&](const StoredMessage &message) {
                if (!message.deleted && message.date_written >= since && equal_ignoring_case(message.from, name))
                    ++count;
                return false; // counted: the text is not wanted
            });
    }
    return count;
}

} // namespace

// The function returned holds users by reference, so the store must outlive it; log is moved in
// and owned by it.
std::function<std::optional<std::string>(std::string_view name)> user_finder(const UserStore &users,
                                                                             std::function<void(std::string_view)> log) {
    return [&users, log = std::move(log)](std::string_view name) -> std::optional<std::string> {
        std::optional<UserFields> user;
        // A store that cannot be read gives the same nullopt as an unknown name. The log tells
        // them apart; the caller is simply asked for a name again.
        if (const Status found = users.find(name, user); !found) {
            log("the user base cannot be read for a message's addressee: " + found.message());
            return std::nullopt;
        }
        if (!user)
            return std::nullopt;
        // The name as the user base spells it, not as it was typed, goes into the message's head.
        return user->name;
    };
}

DraftFile CallDriver::draft_file() {
    // The file is found by the user's number, so write() and a later offer_draft() reach the same
    // draft as long as the directory setting stays the same.
    return DraftFile(setup_.draft_directory.empty() ? setup_.system_directory : setup_.draft_directory,
                     session_.user().number);
}

// False means the host keys ran out while waiting. write() passes this on as its own result, so
// false from either tells that the line is gone.
bool CallDriver::pause() {
    terminal_.color(prompt_color);
    terminal_.print("Press a key to go on.");
    const bool pressed = events_.host_key().has_value();
    terminal_.print("\n");
    return pressed;
}

// Returns the refusal to show, or an empty string when the caller may write. The limit per call is
// tested first because it needs no reading of the bases; a limit of 0 switches its test off.
std::string CallDriver::flood_reached() {
    const EditorSettings &limits = setup_.config.editor;
    if (limits.messages_per_call > 0 && written_ >= limits.messages_per_call)
        return "You have written " + count_of(written_, "message", "messages") +
               " in this call, as many as one call may. Please call again to write more.";
    if (limits.messages_per_hour > 0) {
        // written_since() finds only what is in the bases, so messages that post_written() left
        // waiting are added from waiting_. With a limit of 5, 4 found and 1 waiting make 5, and
        // the next message is refused.
        const int in_hour = waiting_ + written_since(setup_.system_directory, setup_.config, session_.user().name,
                                                     jam::jam_local_time(std::time(nullptr) - flood_hour));
        if (in_hour >= limits.messages_per_hour)
            return "You have written " + count_of(in_hour, "message", "messages") +
                   " in the last hour, as many as an hour may have. Please wait a while before you write again.";
    }
    return "";
}

std::vector<std::string> CallDriver::quote_of(const Draft &draft, std::size_t width) {
    const MessageArea *area = setup_.config.find_area(draft.area);
    // A reply_to of 0 marks a message that answers nothing, so there is nothing to quote.
    if (draft.reply_to == 0 || area == nullptr)
        return {};
    StoredMessage original;
    if (Status read = BaseReader(system_file(setup_.system_directory, area->base_path)).read(draft.reply_to, original);
        !read || original.deleted)
        return {}; // gone meanwhile: the reply is still written, with nothing to quote
    return quoted_lines(original.from, original.text, width);
}

bool CallDriver::post_in(int area) {
    Draft draft;
    draft.area = area;
    // The default addressee: Enter at the "To" prompt in write() leaves this as it is.
    draft.to = setup_.config.sysop_name;
    return write(std::move(draft), true);
}

bool CallDriver::reply(const MailItem &original) {
    Draft draft;
    draft.area = original.area_number;
    draft.to = original.message.from;
    draft.subject = reply_subject(original.message.subject);
    draft.reply_to = original.message.number;
    // A reply to a private message starts out private as well. Replies are not asked for their
    // head, so this value is the one posted.
    draft.is_private = (original.message.attribute & jam::attribute_private) != 0;
    terminal_.print("\n");
    return write(std::move(draft), false);
}

// Checks area, level and flood limits before the caller types anything, then asks the head if
// ask_head is set, runs the editor and posts. Without ask_head the draft must already carry
// addressee, subject and privacy, as a reply or a kept draft does. Returns false when the keys ran
// out, otherwise what pause() returned.
bool CallDriver::write(Draft draft, bool ask_head) {
    HostKeyTerminal keys(terminal_, events_);
    const auto say = [this](uint8_t color, const std::string &text) {
        terminal_.color(color);
        terminal_.print(text + "\n");
    };
    const MessageArea *area = setup_.config.find_area(draft.area);
    if (area == nullptr) {
        session_.log("a message in area " + std::to_string(draft.area) + " was asked for, which pexhost.ini lacks");
        say(refusal_color, "Sorry: messages cannot be written there now. The sysop has been told.");
        return pause();
    }
    if (!may_write(*area, level())) {
        say(refusal_color, "Sorry: your level does not let you write in " + area->name + ".");
        return pause();
    }
    if (const std::string flood = flood_reached(); !flood.empty()) {
        say(refusal_color, flood);
        return pause();
    }
    say(head_color, "A message in area " + std::to_string(area->number) + ", " + area->name + ".");
    if (ask_head) {
        while (true) {
            terminal_.color(prompt_color);
            terminal_.print("To (Enter for " + setup_.config.sysop_name + "): ");
            const std::optional<TypedLine> to = read_line(keys, name_bound, LineEditor::Echo::Shown);
            // No line means the keys ran out. Nothing of the text is written yet, so the call
            // leaves without saving a draft.
            if (!to)
                return false;
            // Tested before trimming: only a bare Enter picks the sysop. A line of spaces goes on
            // to the checks below as an empty name.
            if (to->text.empty())
                break; // the sysop, as the draft has it
            std::optional<std::string> user = std::string(trimmed(to->text));
            // The sysop's name is matched before the user lookup, so it works without a record in
            // the user base and takes the spelling of the configuration. With no find_user set,
            // another name is taken as typed.
            if (equal_ignoring_case(*user, setup_.config.sysop_name))
                user = setup_.config.sysop_name;
            else if (setup_.find_user)
                user = setup_.find_user(*user);
            // A line in which a control key was typed is turned down even when the name was found.
            if (user && !user->empty() && !to->had_control) {
                draft.to = *user;
                break;
            }
            say(refusal_color, "There is no user of that name here. Type the name again, or Enter for the sysop.");
        }
        // Asked again until something is left after trimming, so a subject of spaces alone is not
        // accepted.
        while (draft.subject.empty()) {
            terminal_.color(prompt_color);
            terminal_.print("Subject: ");
            const std::optional<TypedLine> subject = read_line(keys, subject_bound, LineEditor::Echo::Shown);
            if (!subject)
                return false;
            draft.subject = std::string(trimmed(subject->text));
        }
        terminal_.color(prompt_color);
        terminal_.print("Private, for " + draft.to + " alone to read? [Y/N] ");
        while (true) {
            const std::optional<char> key = events_.host_key();
            if (!key)
                return false;
            const char answer = ascii_upper(*key);
            if (answer == 'Y' || answer == 'N' || answer == '\r') {
                // Enter counts as yes; keys other than Y, N and Enter are passed over by the loop
                // without an echo.
                draft.is_private = answer != 'N';
                terminal_.print(draft.is_private ? "Yes\n" : "No\n");
                break;
            }
        }
    } else {
        say(head_color, "To: " + draft.to + "\nSubject: " + draft.subject + (draft.is_private ? "\n(private)" : ""));
    }

    const TerminalSize size = events_.size();
    EditorSetup setup;
    // Negative sizes are raised to 0 before the conversion: cast to size_t, -1 would become an
    // enormous width.
    setup.columns = static_cast<std::size_t>(std::max(0, size.columns));
    setup.rows = static_cast<std::size_t>(std::max(0, size.rows));
    setup.max_lines = static_cast<std::size_t>(setup_.config.editor.max_lines);
    setup.max_bytes = static_cast<std::size_t>(setup_.config.editor.max_bytes);
    // Wrapped to the width the editor will use, so setup.columns must be set before this, and both
    // before setup is moved into the editor.
    setup.quote = quote_of(draft, editor_width(setup.columns));
    // draft.lines is empty for a new message and holds the earlier text when a kept draft is
    // continued.
    MessageEditor editor(keys, std::move(setup), draft.lines);
    const EditorEnd end = editor.run();
    // Taken back before the ways of ending part, because saving after a lost line, posting, and
    // keeping a refused message all work from draft.lines.
    draft.lines = editor.lines();
    const DraftFile file = draft_file();
    if (end == EditorEnd::LineGone) {
        // Nothing but blanks is not saved, and a draft file already there is left untouched.
        if (!has_text(draft.lines))
            return false;
        if (const Status kept = file.save(draft); !kept)
            session_.log("the draft of " + session_.user().name + " is lost: " + kept.message());
        else
            session_.log("the draft of " + session_.user().name + " is kept in " + file.name() + " (" +
                         count_of(static_cast<int>(draft.lines.size()), "line", "lines") + ")");
        return false;
    }
    if (end == EditorEnd::Aborted) {
        // When the message was a continued draft, its stored copy must go too, or the next call
        // would offer what was just thrown away.
        remove_draft(file, session_);
        say(told_color, "The message is thrown away.");
        return pause();
    }
    NewMessage message;
    message.from = session_.user().name;
    message.to = draft.to;
    message.subject = draft.subject;
    message.lines = draft.lines;
    message.is_private = draft.is_private;
    message.reply_to = draft.reply_to;
    // Besides this, the sender above comes from the session's user, never from anything typed.
    message.with_message_id = true; // a caller's message, as the sysop's, is threaded by JAM readers
    const PostOutcome outcome = session_.post_written(static_cast<int16_t>(area->number), message);
    switch (outcome.result) {
    case PostOutcome::Result::posted:
        ++written_;
        say(told_color, outcome.number == 0 ? std::string("Your message is posted.")
                                            : "Your message is posted in " + area->name + " as number " +
                                                  std::to_string(outcome.number) + ".");
        break;
    case PostOutcome::Result::waiting:
        // A waiting message counts against the limit per call like a posted one, and through
        // waiting_ against the limit per hour.
        ++written_;
        ++waiting_;
        say(told_color, "The message base is busy: your message waits and goes in shortly.");
        break;
    // written_ is not raised, so a refused message uses up none of the call's limit. Both ways out
    // return here, since going on to remove_draft() below would delete the draft just saved.
    case PostOutcome::Result::refused:
        // Kept, so that what the caller wrote is not lost with the base's trouble.
        if (const Status kept = file.save(draft); kept) {
            say(refusal_color, "Sorry: your message could not be posted. It is kept, and offered to you at your "
                               "next call. The sysop has been told.");
            return pause();
        }
        say(refusal_color, "Sorry: your message could not be posted. The sysop has been told.");
        return pause();
    }
    // Reached only by posted and waiting messages: the text is in the session's hands now, and a
    // stored draft would be offered a second time.
    remove_draft(file, session_);
    return pause();
}

void CallDriver::offer_draft() {
    std::optional<Draft> draft;
    const DraftFile file = draft_file();
    // A draft that cannot be read is logged and not offered; its file is not removed and the call
    // goes on.
    if (const Status loaded = file.load(draft); !loaded) {
        session_.log("the draft of " + session_.user().name + " cannot be read: " + loaded.message());
        return;
    }
    if (!draft)
        return;
    terminal_.color(prompt_color);
    terminal_.print("\nYour line was lost while you wrote a message to " + shown_text(draft->to, name_bound) + ", \"" +
                    shown_text(draft->subject, subject_bound) + "\" (" +
                    count_of(static_cast<int>(draft->lines.size()), "line", "lines") +
                    "). It is kept.\n[C]ontinue it now, [K]eep it for later, or [D]elete it? ");
    while (true) {
        const std::optional<char> key = events_.host_key();
        if (!key)
            return; // the draft stays; the next event says why the keys ran out
        const char answer = ascii_upper(*key);
        if (answer == 'C' || answer == 'K' || answer == 'D') {
            terminal_.print(std::string(1, answer) + "\n");
            // The head is in the draft, so it is not asked again, but write() still checks area,
            // level and flood limits. If one of them refuses, the draft file stays for a later
            // call. K likewise leaves the file alone.
            if (answer == 'C') {
                (void)write(std::move(*draft), false);
            } else if (answer == 'D') {
                remove_draft(file, session_);
                terminal_.print("The draft is deleted.\n");
            }
            return;
        }
    }
}

} // namespace pexhost
