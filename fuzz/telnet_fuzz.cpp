// Fuzzes what a caller can send to the telnet node: the bytes go through the telnet
// connection in the splits the input chooses, then into the login dialogue against a real
// (in-memory) user base, then into the menus. Checked on the way: the input stays within
// its bound, the caller's control bytes never reach the screen, and menu moves stay on
// menus of the set. The input also goes through the menu file's reader.
#include "pexhost/line/CallerTerminal.h"
#include "pexhost/node/Login.h"
#include "pexhost/menus/Menus.h"
#include "pexhost/telnet/TelnetConnection.h"
#include "pexhost/users/UserStore.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr const char *menu_text = R"(; MENUS.INI: the menus of the telnet node
[Menu]
Name = MAIN
Line = Harbour Light BBS - main menu
Line = [F] File areas   [M] Messages   [G] Goodbye
Key = F FILES
Key = M MESSAGES
Key = G GOODBYE
[Menu]
Name = FILES
Line = File areas
Key = M MAIN
Key = G GOODBYE
[Menu]
Name = MESSAGES
Line = Message areas
Key = M MAIN
Key = G GOODBYE
[Menu]
Name = GOODBYE
Line = Leave Harbour Light? [Y]es  [N]o
Key = Y logoff
Key = N MAIN
)";

class BufferTerminal : public pexhost::CallerTerminal {
public:
    explicit BufferTerminal(std::string typed) : typed_(typed.begin(), typed.end()) {}
    void print(std::string_view cp437) override {
        // Only the host's own line control may reach the screen; no byte a caller typed
        // that could act on a terminal (ESC above all) ever does.
        for (const char c : cp437) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\n' && c != '\a' && c != '\b' && c != '\f') || byte == 0x7F)
                std::abort();
        }
    }
    void color(uint8_t) override {}
    std::optional<char> next_byte() override {
        if (typed_.empty())
            return std::nullopt;
        const char byte = typed_.front();
        typed_.pop_front();
        return byte;
    }

private:
    std::deque<char> typed_;
};

pexhost::UserStore &user_base() {
    static const test_support::TemporaryDirectory directory("pexhost-telnet-fuzz");
    static std::unique_ptr<pexhost::UserStore> store = [] {
        std::unique_ptr<pexhost::UserStore> opened;
        if (!pexhost::UserStore::open(directory.file("users.db"), opened))
            std::abort();
        pexhost::UserFields user;
        user.name = "Sam Caller";
        user.language = "English";
        // Without the one known caller the fuzzer would never get past the login.
        if (!opened->add(user) || !opened->set_password("Sam Caller", "harbour42"))
            std::abort();
        return opened;
    }();
    return *store;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    pexhost::MenuSet parsed;
    (void)pexhost::parse_menus(input, "FUZZ.INI", parsed);

    // The first byte sets the split of the rest into reads.
    const std::size_t chunk = size == 0 ? 1 : static_cast<std::size_t>(data[0] % 17) + 1;
    pexhost::TelnetLimits limits;
    limits.input_bound = 2048;
    pexhost::TelnetConnection telnet(limits);
    telnet.start();
    std::string typed;
    for (std::size_t at = size == 0 ? 0 : 1; at < size; at += chunk) {
        telnet.receive(input.substr(at, chunk));
        telnet.take_output();
        if (telnet.terminal_type().size() > limits.terminal_type_bound)
            std::abort();
    }
    typed = telnet.take_input();
    if (typed.size() > limits.input_bound)
        std::abort();

    static pexhost::MenuSet menus = [] {
        pexhost::MenuSet set;
        if (!pexhost::parse_menus(menu_text, "MENUS.INI", set))
            std::abort();
        return set;
    }();
    static pexhost::HostConfig config = [] {
        pexhost::HostConfig host;
        host.system_name = "Harbour Light BBS";
        host.languages = {"English", "Dutch"};
        return host;
    }();

    BufferTerminal terminal(typed);
    const pexhost::LoginContext context{user_base(), config, pexhost::RefusedNames("/nonexistent/TRASHCAN.CTL"),
                                        [](std::string_view) {}};
    pexhost::run_login(terminal, context);

    pexhost::MenuWalk walk(menus);
    pexhost::show_menu(terminal, walk.current());
    while (std::optional<char> key = terminal.next_byte()) {
        const pexhost::MenuWalk::Step step = walk.press(*key);
        if (menus.find(walk.current().name) == nullptr)
            std::abort();
        if (step == pexhost::MenuWalk::Step::Moved)
            pexhost::show_menu(terminal, walk.current());
        if (step == pexhost::MenuWalk::Step::Logoff)
            break;
    }
    return 0;
}
