// Line editing for the node's prompts. Escape sequences (cursor keys and the like) and Tab
// are ignored at every prompt alike: swallowed whole, so that their letters do not land in
// the line, echoed as nothing, and not counted as control bytes, so that a caller who
// presses Left or Tab is neither refused nor given a line other than the one on screen.
#include "pexhost/telnet/LineEditor.h"

namespace pexhost {

TypedByteFilter::Kind TypedByteFilter::take(char byte) {
    const auto c = static_cast<unsigned char>(byte);
    switch (state_) {
    case State::Escape: state_ = (c == '[' || c == 'O') ? State::Sequence : State::Ground; return Kind::Ignored;
    case State::Sequence:
        if (c >= 0x40 && c <= 0x7E)
            state_ = State::Ground; // the final byte of the sequence
        return Kind::Ignored;
    case State::Ground: break;
    }
    if (c == '\r')
        return Kind::Enter;
    if (c == 0x08 || c == 0x7F)
        return Kind::Erase;
    if (c == 0x1B) {
        state_ = State::Escape;
        return Kind::Ignored;
    }
    if (c == '\t')
        return Kind::Ignored;
    if (c < 0x20)
        return Kind::Control;
    return Kind::Text;
}

LineEditor::LineEditor(std::size_t bound, Echo echo) : bound_(bound), echo_(echo) {}

bool LineEditor::feed(char byte, std::string &echo) {
    if (done_)
        return true;
    switch (filter_.take(byte)) {
    case TypedByteFilter::Kind::Ignored: return false;
    case TypedByteFilter::Kind::Enter:
        done_ = true;
        echo += "\r\n";
        return true;
    case TypedByteFilter::Kind::Erase:
        if (!line_.empty()) {
            line_.pop_back();
            if (echo_ == Echo::Shown)
                echo += "\b \b";
        }
        return false;
    case TypedByteFilter::Kind::Control: had_control_ = true; return false;
    case TypedByteFilter::Kind::Text: break;
    }
    if (line_.size() >= bound_) {
        echo += '\a';
        return false;
    }
    line_ += byte;
    if (echo_ == Echo::Shown)
        echo += byte;
    return false;
}

} // namespace pexhost
