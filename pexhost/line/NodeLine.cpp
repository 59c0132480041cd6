// The node's line: the state and its one transition routine, the login's deadline, the idle
// clock and its warnings over the time it is given, the typed bytes and console keys kept
// for the session, and the caller's screen kept in the console's UTF-8 rendering for a
// console that attaches late.
#include "pexhost/line/NodeLine.h"

#include <algorithm>
#include <utility>

namespace pexhost {

NodeLine::NodeLine(NodeLineSettings settings, Clock::time_point now)
    : settings_(std::move(settings)), started_(now), last_input_(now),
      console_renderer_(ScreenOptions{Encoding::Utf8, true, true}) {}

void NodeLine::start() { telnet_.start(); }

void NodeLine::receive(std::string_view bytes) {
    telnet_.receive(bytes);
    const std::string typed = telnet_.take_input();
    if (state_ == State::TimedOut)
        return; // the call is ending: nothing typed now is taken
    for (const char byte : typed)
        if (typed_.size() < settings_.typed_bound)
            typed_.push_back(byte);
}

void NodeLine::used_input(Clock::time_point now) {
    last_input_ = std::max(last_input_, now);
    warned_ = 0;
}

void NodeLine::logged_in(Clock::time_point now) {
    logging_in_ = false;
    used_input(now);
}

void NodeLine::notice(std::string_view text, bool bell) {
    std::string bytes = bell ? "\a" : "";
    for (const char c : text)
        bytes += c == '\n' ? std::string_view("\r\n") : std::string_view(&c, 1);
    telnet_.send(bytes);
    show(text, false, 0);
}

void NodeLine::send(std::string_view terminal_bytes) {
    if (!terminal_bytes.empty())
        telnet_.send(terminal_bytes);
}

std::string NodeLine::take_output() { return telnet_.take_output(); }

bool NodeLine::output_full() const { return telnet_.pending_output() >= settings_.output_bound; }

void NodeLine::lose_carrier(std::string reason) { change(Change::Lose, std::move(reason)); }
void NodeLine::hang_up() {
    if (state_ != State::Lost && state_ != State::HungUp)
        telnet_.send("\x1b[0m");
    change(Change::HangUp);
}
void NodeLine::stop() { change(Change::Stop); }

void NodeLine::end_call_at(std::optional<Clock::time_point> at, std::string goodbye, std::string reason) {
    call_end_ = at;
    call_end_goodbye_ = std::move(goodbye);
    call_end_reason_ = std::move(reason);
}

void NodeLine::change(Change change, std::string reason) {
    switch (state_) {
    case State::Online:
    case State::Stopping:
    case State::TimedOut:
        if (change == Change::Stop) {
            if (state_ == State::Online)
                state_ = State::Stopping;
        } else if (change == Change::TimeUp) {
            // Only an online line runs its clock; a stopping one is being logged off already.
            if (state_ == State::Online) {
                state_ = State::TimedOut;
                time_up_ = std::move(reason);
                typed_.clear();
            }
        } else if (change == Change::HangUp)
            state_ = State::HungUp;
        else {
            state_ = State::Lost;
            loss_ = std::move(reason);
        }
        break;
    case State::HungUp:
        // A hung-up line can still fail before anyone asks (the wait itself, for one); that
        // reason is the more telling one.
        if (change == Change::Lose) {
            state_ = State::Lost;
            loss_ = std::move(reason);
        }
        break;
    case State::Lost: break; // the first reason stands
    }
}

NodeLine::Next NodeLine::next(Clock::time_point now, bool deliver_keys) {
    // The login's deadline comes before what was typed: nothing typed extends the login.
    if (state_ == State::Online && logging_in_ && typed_.size() > 0 && login_over(now))
        time_up_login();
    if (!typed_.empty())
        return {Event::Typed, {}};
    if (state_ == State::HungUp)
        change(Change::Lose, "the line was hung up");
    if (state_ == State::Lost)
        return {Event::CarrierLost, {}};
    if (deliver_keys && !keys_.empty())
        return {Event::Keys, {}};
    // Inside a module too: the wait gives the module its first key, and the session then
    // ends as a logoff (closing_normally), not as a loss of carrier.
    if (state_ == State::Stopping)
        return {Event::Shutdown, {}};
    if (state_ == State::TimedOut)
        return {Event::TimedOut, {}};
    return watch_clock(now);
}

bool NodeLine::login_over(Clock::time_point now) const { return now >= login_deadline(); }

void NodeLine::time_up_login() {
    const std::string limit = std::to_string(settings_.login_timeout_seconds);
    notice("\n\nNo login within " + limit + " seconds: the call ends. Goodbye.\n", false);
    change(Change::TimeUp, "no login within " + limit + " seconds");
}

NodeLine::Next NodeLine::end_call(const std::string &goodbye, const std::string &reason) {
    if (settings_.idle_drops_carrier) {
        change(Change::Lose, reason);
        return {Event::CarrierLost, {}};
    }
    notice(goodbye, false);
    change(Change::TimeUp, reason);
    return {Event::TimedOut, {}};
}

NodeLine::Next NodeLine::watch_clock(Clock::time_point now) {
    std::optional<Clock::time_point> wake;
    if (logging_in_) {
        if (login_over(now)) {
            time_up_login();
            return {Event::TimedOut, {}};
        }
        wake = login_deadline();
    }
    if (call_end_ && !logging_in_) {
        if (now >= *call_end_)
            return end_call(call_end_goodbye_, call_end_reason_);
        wake = call_end_;
    }
    const int idle = settings_.idle_timeout_seconds;
    if (idle <= 0)
        return {Event::None, wake};
    const Clock::time_point deadline = last_input_ + std::chrono::seconds(idle);
    const std::string idle_text = "idle for " + std::to_string(idle) + " seconds";
    if (now >= deadline)
        return end_call("\n\nNo key for " + std::to_string(idle) + " seconds: the call ends. Goodbye.\n", idle_text);
    // Warnings only for a hang-up that comes before the login's deadline. Those whose time
    // has come are passed over but for the last, so a late look gives one warning, not a row.
    const std::vector<int> &warnings = settings_.idle_warning_seconds;
    if (!wake || deadline < *wake) {
        bool due = false;
        for (; warned_ < warnings.size(); ++warned_) {
            const int lead = warnings[warned_];
            if (lead >= idle)
                continue;
            const Clock::time_point at = deadline - std::chrono::seconds(lead);
            if (now < at) {
                wake = at;
                break;
            }
            due = true;
        }
        if (due) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now).count();
            notice("\nAre you still there? Without a key, this call ends in " + std::to_string(left) +
                       (left == 1 ? " second.\n" : " seconds.\n"),
                   true);
        }
    }
    if (!wake || deadline < *wake)
        wake = deadline;
    return {Event::None, wake};
}

char NodeLine::take_typed() {
    const char byte = typed_.front();
    typed_.pop_front();
    return byte;
}

std::vector<uint16_t> NodeLine::take_keys() {
    std::vector<uint16_t> keys(keys_.begin(), keys_.end());
    keys_.clear();
    return keys;
}

void NodeLine::attach_console() {
    console_attached_ = true;
    console_pending_.clear();
    console_output_ = "\x1b[0m[console: node " + std::to_string(settings_.node) + ", " + cp437_to_utf8(status_caller_) +
                      " in " + status_menu_ + "; Ctrl-] detaches]\r\n" + replay_;
}

void NodeLine::detach_console() {
    console_attached_ = false;
    console_output_.clear();
}

void NodeLine::receive_console(std::string_view bytes) {
    console_pending_.append(bytes);
    std::size_t at = 0;
    for (; at + 1 < console_pending_.size(); at += 2) {
        const auto low = static_cast<unsigned char>(console_pending_[at]);
        const auto high = static_cast<unsigned char>(console_pending_[at + 1]);
        if (keys_.size() < settings_.key_bound)
            keys_.push_back(static_cast<uint16_t>(high << 8 | low));
    }
    console_pending_.erase(0, at);
}

void NodeLine::show(std::string_view cp437, bool is_color, uint8_t attribute) {
    const std::string bytes = is_color ? console_renderer_.color(attribute) : console_renderer_.text(cp437);
    if (!is_color && cp437.find('\f') != std::string_view::npos)
        replay_.clear();
    if (replay_.size() + bytes.size() > settings_.replay_bound)
        replay_.clear();
    replay_ += bytes;
    if (console_attached_)
        console_output_ += bytes;
}

std::string NodeLine::take_console_output() { return std::exchange(console_output_, {}); }

void NodeLine::set_status(std::string caller, std::string menu) {
    status_caller_ = std::move(caller);
    status_menu_ = std::move(menu);
}

} // namespace pexhost
