// The message reader a caller opens from the menus: their new mail one message at a time,
// or the list of all their mail to choose from. It draws on the caller's terminal and takes keys
// from a source the front end gives (the telnet node's line, a local session's typed
// events), so it runs the same on both and in tests from a string of keys.
#pragma once

#include "pexhost/line/CallerTerminal.h"
#include "pexhost/mail/Mailbox.h"

#include <cstddef>
#include <functional>
#include <optional>

namespace pexhost {

struct ReaderSetup {
    MailUser user;
    std::size_t width = 80;  // the terminal's columns (NAWS); 0: 80
    std::size_t height = 24; // its rows; 0: 24. A page is height - 1 lines, then "more".
};

class MessageReader {
public:
    // nullopt from next_key: the caller's line is gone (or their input ended).
    using KeySource = std::function<std::optional<char>()>;

    // Writes a reply to the message shown; false when the keys ran out while the caller wrote.
    using Reply = std::function<bool(const MailItem &original)>;

    MessageReader(CallerTerminal &screen, KeySource next_key, ReadingKeeper &keeper, ReaderSetup setup);

    // Gives the reader its R key, which replies to the message shown.
    void set_reply(Reply reply) { reply_ = std::move(reply); }

    // Reads the new messages of scan, first to last. Keys at a message: N (or Enter) next,
    // A again, P previous, L the list, R reply (once set_reply gave it), Q back to the menu; at a full page, Q stops the text
    // and any other key goes on. Each message shown is kept as read (ReadingKeeper). Returns
    // false when the keys ran out.
    bool read_new(const MailScan &scan);
    // Lists all the caller's messages of scan and reads the one chosen by its place in the
    // list, going on from there with the same keys.
    bool list_all(const MailScan &scan);

private:
    enum class Outcome { Quit, LineGone };

    std::optional<char> key();
    void apologise(const MailScan &scan);
    // Shows items[at] and takes keys until the caller quits or the line goes.
    Outcome read_from(const std::vector<const MailItem *> &items, std::size_t at);
    // false: the caller stopped the page (Q) or the line is gone (line_gone_ set).
    bool show_line(const std::string &line, uint8_t attribute);
    void new_page();
    // The list, then the caller's choice: an index into items, nullopt for none.
    std::optional<std::size_t> choose(const std::vector<const MailItem *> &items);
    // Waits for a key before the menu is drawn over what was said.
    void pause();

    CallerTerminal &screen_;
    KeySource next_key_;
    ReadingKeeper &keeper_;
    ReaderSetup setup_;
    Reply reply_;
    std::size_t lines_on_page_ = 0;
    bool line_gone_ = false;
};

} // namespace pexhost
