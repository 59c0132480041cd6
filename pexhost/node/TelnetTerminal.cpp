// The node's line over its sockets. One thread: it waits in ppoll for the caller's link, the
// console's listening socket and the attached console, with the signals let in only there,
// so that a shutdown is noticed between calls into modules and never inside one. What the
// bytes and the clock mean is NodeLine's.
#include "pexhost/node/TelnetTerminal.h"

#include "pexhost/screen/WordWrap.h"

#include "pexhost/node/NodeStatus.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace pexhost {

// The line's clock starts here, at construction, so the login timeout can run before any session
// exists. Until attach() names another encoding, text is rendered as CP437.
TelnetTerminal::TelnetTerminal(CallerLink &caller, const NodeOptions &options, std::function<bool()> stop_asked)
    : caller_(caller), node_(options.node), stop_asked_(std::move(stop_asked)), console_(options.console_owner),
      line_(NodeLineSettings{.node = options.node,
                             .idle_timeout_seconds = options.config.idle_timeout_seconds,
                             .login_timeout_seconds = options.config.login_timeout_seconds,
                             .idle_warning_seconds = options.config.idle_warning_seconds,
                             .idle_drops_carrier = options.config.idle_drops_carrier},
            Clock::now()),
      renderer_(ScreenOptions{Encoding::Cp437, true, true}) {
    // Empty, so no signal is blocked while ppoll runs with this mask.
    sigemptyset(&wait_mask_);
}

TelnetTerminal::~TelnetTerminal() {
    console_.detach();
    hang_up(); // what is still waiting goes out, unless the line is lost
}

void TelnetTerminal::start() {
    line_.start();
    flush();
}

// Reads only what the link already holds and does not block in ppoll. The limit of 8 rounds keeps
// a caller who goes on sending from holding the node here.
void TelnetTerminal::settle() {
    for (int round = 0; round < 8 && caller_.open() && caller_.has_pending(); ++round)
        read_caller();
}

// Keeps a pointer and does not own the session, which must outlive its use here. From now on
// print() and color() go through the session instead of this class's own renderer.
void TelnetTerminal::attach(Session &session, Encoding encoding) {
    renderer_ = ScreenRenderer(ScreenOptions{encoding, true, true});
    session_ = &session;
    line_.logged_in(Clock::now());
}

void TelnetTerminal::send(std::string_view bytes) {
    if (!caller_.open() || bytes.empty())
        return;
    // Bytes are queued, not written; they leave when the queue is full or at the next flush, which
    // wait() does first.
    line_.send(bytes);
    if (line_.output_full())
        flush();
}

// Sysop keys are not asked for here. The byte is handed over without telling the line that input
// was used; host_key() adds that with used_input().
std::optional<char> TelnetTerminal::next_byte() {
    while (true) {
        const NodeLine::Event event = wait(false);
        if (event == NodeLine::Event::Typed)
            return line_.take_typed();
        if (event == NodeLine::Event::CarrierLost || event == NodeLine::Event::Shutdown ||
            event == NodeLine::Event::TimedOut)
            return std::nullopt;
    }
}

void TelnetTerminal::used_input() {
    line_.used_input(Clock::now());
    if (heard_)
        heard_();
}

void TelnetTerminal::hang_up() {
    if (!caller_.open())
        return;
    // Taken before line_.hang_up() so that the answer describes the line as it was before this
    // hang-up.
    const bool lost = line_.state() == NodeLine::State::Lost;
    line_.hang_up(); // queues the reset of the caller's attributes
    if (!lost)
        flush(); // the caller's last words, unless the line is gone already
    caller_.close();
}

void TelnetTerminal::print(std::string_view cp437) {
    // The host's own text breaks at its blanks on a terminal narrower than it (NAWS), as the
    // menus do, so that the terminal's wrap cuts no word of a prompt.
    const int width = line_.telnet().width();
    // The width is tested before the cast, since a negative int would turn into a huge size_t; 0
    // or less is passed as 0.
    const std::string fitted = wrap_text(cp437, width > 0 ? static_cast<std::size_t>(width) : 0, column_);
    if (session_ != nullptr)
        session_->print(fitted);
    else
        send(renderer_.text(fitted));
}

void TelnetTerminal::color(uint8_t attribute) {
    if (session_ != nullptr)
        session_->set_color(attribute);
    else
        send(renderer_.color(attribute));
}

CallEvent TelnetTerminal::next() {
    // The exchange clears call_wake_, so a wake time serves one call only, even when another event
    // arrives first. Reaching it gives Event::None, which becomes the empty CallEvent.
    switch (wait(true, std::exchange(call_wake_, std::nullopt))) {
    case NodeLine::Event::None: break;
    case NodeLine::Event::Typed: return CallEvent::typed_key(line_.take_typed());
    case NodeLine::Event::Keys: return CallEvent::sysop_keys(line_.take_keys());
    case NodeLine::Event::CarrierLost: return CallEvent(CallEvent::Kind::CarrierLost, line_.loss());
    case NodeLine::Event::Shutdown: return CallEvent(CallEvent::Kind::Shutdown);
    case NodeLine::Event::TimedOut: return CallEvent(CallEvent::Kind::TimedOut);
    }
    return CallEvent();
}

std::optional<char> TelnetTerminal::host_key() {
    const std::optional<char> typed = next_byte();
    if (typed)
        used_input();
    return typed;
}

// Returns None only when until is given and has passed; without it the loop runs until the line
// has an event. Failures in here are not returned directly: they mark the carrier lost, and the
// next round reports that.
NodeLine::Event TelnetTerminal::wait(bool deliver_keys, std::optional<Clock::time_point> until) {
    flush();
    while (true) {
        if (stop_asked_())
            line_.stop();
        const NodeLine::Next next = line_.next(Clock::now(), deliver_keys);
        if (next.event == NodeLine::Event::TimedOut)
            log_time_up();
        if (next.event != NodeLine::Event::None)
            return next.event;
        // Checked after the line's own events, so an event that is ready at the deadline still
        // wins.
        if (until && Clock::now() >= *until)
            return NodeLine::Event::None;
        flush(); // a warning the clock just gave
        // Bytes already held by the link need not make its descriptor readable, so ppoll could
        // sleep while they wait.
        if (caller_.has_pending()) {
            read_caller();
            continue;
        }

        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {caller_.descriptor(), POLLIN | POLLRDHUP, 0};
        // Positions shift with what is open: with both, the listener is 1 and the console 2;
        // without a listener the console is 1.
        const nfds_t listener_at = count;
        if (console_.listener() >= 0)
            fds[count++] = {console_.listener(), POLLIN, 0};
        const nfds_t console_at = count;
        if (console_.attached())
            fds[count++] = {console_.console(), POLLIN, 0};
        timespec limit{};
        timespec *limit_pointer = nullptr;
        std::optional<Clock::time_point> wake_at = next.wake_at;
        // The earliest of the line's, the link's and the caller's wake times sets the limit; with
        // none of them ppoll waits without one.
        for (const std::optional<Clock::time_point> other : {caller_.wake_at(), until})
            if (other)
                wake_at = wake_at ? std::min(*wake_at, *other) : *other;
        if (wake_at) {
            const auto left = *wake_at - Clock::now();
            // The cast drops fractions, so 1 is added to avoid waking early: 1500.4 ms left gives
            // 1501, that is 1 s and 501000000 ns. A time already past is raised to 0, as ppoll
            // rejects a negative limit.
            const long long milliseconds = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1);
            limit.tv_sec = static_cast<time_t>(milliseconds / 1000);
            limit.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
            limit_pointer = &limit;
        }
        const int ready = ppoll(fds, count, limit_pointer, &wait_mask_);
        if (ready < 0) {
            // A signal came in; going round again asks stop_asked_() before any further wait.
            if (errno == EINTR)
                continue;
            line_.lose_carrier(std::string("waiting for the caller failed: ") + std::strerror(errno));
            continue;
        }
        // Any bit counts, hang-up and error included, so that the read finds out how the link
        // ended.
        if (fds[0].revents != 0)
            read_caller();
        // Runs after a timeout too, since the link's own wake time may be what ended the wait.
        if (Status ticked = caller_.tick(Clock::now()); !ticked)
            line_.lose_carrier(ticked.message());
        if (console_.listener() >= 0 && listener_at < count && fds[listener_at].revents != 0)
            accept_console();
        // accept_console() may just have changed the console, so the polled descriptor must still
        // be the current one before its result is used.
        if (console_.attached() && console_at < count && fds[console_at].fd == console_.console() &&
            fds[console_at].revents != 0)
            read_console();
    }
}

// Call this before open_console(), which builds the socket's name from node_; node 3 listens on
// NODE3.SOCK.
void TelnetTerminal::set_node(int node) {
    node_ = node;
    line_.set_node(node);
}

void TelnetTerminal::open_console() {
    const std::string path = std::string(node_folder) + "/NODE" + std::to_string(node_) + ".SOCK";
    // The call goes on without a console; the log says why none can attach.
    if (Status listening = console_.listen(path); !listening && session_ != nullptr)
        session_->log("no console for this call: " + listening.message());
}

void TelnetTerminal::console_output(std::string_view cp437, bool is_color, uint8_t attribute) {
    line_.show(cp437, is_color, attribute);
    send_console();
}

void TelnetTerminal::set_status_text(std::string caller, std::string menu) {
    line_.set_status(std::move(caller), std::move(menu));
}

void TelnetTerminal::log_time_up() {
    if (session_ == nullptr || time_up_logged_)
        return;
    // The flag keeps the log to one entry, however often the line reports the timeout.
    time_up_logged_ = true;
    session_->log(session_->user().name + ": " + line_.time_up() + " in " + session_->menu() + "; logged off");
}

void TelnetTerminal::flush() {
    const std::string bytes = line_.take_output();
    // A failed write is not returned to the caller of flush(); the loss shows up as an event in
    // the next wait().
    if (Status written = caller_.write(bytes); !written)
        line_.lose_carrier(written.message());
}

void TelnetTerminal::read_caller() {
    std::string bytes;
    if (Status read = caller_.read(bytes); !read) {
        line_.lose_carrier(read.message());
        return;
    }
    // An empty read is no loss of carrier; that comes as a failed Status above.
    if (bytes.empty())
        return;
    line_.receive(bytes);
    flush();
}

void TelnetTerminal::accept_console() {
    const ConsoleLink::Accepted accepted = console_.accept();
    if (accepted.arrival == ConsoleLink::Arrival::Refused && session_ != nullptr)
        session_->log("console refused: uid " + std::to_string(accepted.uid) +
                      " is not the owner of the system directory");
    if (accepted.arrival != ConsoleLink::Arrival::Attached)
        return;
    line_.attach_console();
    send_console();
}

void TelnetTerminal::read_console() {
    std::string bytes;
    if (!console_.read(bytes)) {
        // Losing the console ends only the console; the caller's session goes on.
        line_.detach_console();
        return;
    }
    line_.receive_console(bytes);
}

void TelnetTerminal::send_console() {
    // With no console attached the output is not taken from the line at all, because the test
    // stops at attached().
    if (console_.attached() && !console_.write(line_.take_console_output()))
        line_.detach_console();
}

} // namespace pexhost
