// The node's line: the state and its one transition routine, the idle clock over the time
// it is given, the typed bytes and console keys kept for the session, and the caller's
// screen kept in the console's UTF-8 rendering for a console that attaches late.
#include "pexhost/node/NodeLine.h"

#include <utility>

namespace pexhost {

NodeLine::NodeLine(NodeLineSettings settings, Clock::time_point now)
    : settings_(settings), last_input_(now),
      console_renderer_(ScreenOptions{Encoding::Utf8, true, true}) {}

void NodeLine::start() { telnet_.start(); }

void NodeLine::receive(std::string_view bytes, Clock::time_point now) {
    telnet_.receive(bytes);
    const std::string typed = telnet_.take_input();
    if (!typed.empty())
        last_input_ = now;
    for (const char byte : typed)
        if (typed_.size() < settings_.typed_bound)
            typed_.push_back(byte);
}

void NodeLine::send(std::string_view terminal_bytes) {
    if (!terminal_bytes.empty())
        telnet_.send(terminal_bytes);
}

std::string NodeLine::take_output() { return telnet_.take_output(); }

bool NodeLine::output_full() const { return telnet_.pending_output() >= settings_.output_bound; }

void NodeLine::lose_carrier(std::string reason) { change(Change::Lose, std::move(reason)); }
void NodeLine::hang_up() { change(Change::HangUp); }
void NodeLine::stop() { change(Change::Stop); }

void NodeLine::change(Change change, std::string reason) {
    switch (state_) {
    case State::Online:
    case State::Stopping:
        if (change == Change::Stop)
            state_ = State::Stopping;
        else if (change == Change::HangUp)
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
    const int idle = settings_.idle_timeout_seconds;
    if (idle <= 0)
        return {Event::None, {}};
    const Clock::time_point deadline = last_input_ + std::chrono::seconds(idle);
    if (now >= deadline) {
        change(Change::Lose, "idle for " + std::to_string(idle) + " seconds");
        return {Event::CarrierLost, {}};
    }
    return {Event::None, deadline};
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
    console_output_ = "\x1b[0m[console: node " + std::to_string(settings_.node) + ", " +
                      cp437_to_utf8(status_caller_) + " in " + status_menu_ +
                      "; Ctrl-] detaches]\r\n" + replay_;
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
