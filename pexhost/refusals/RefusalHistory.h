// The history of refusals kept in the user base: one row for each punishment a session's
// carrier handlers gave, each refusal the sysop added by hand and each lift, so that the
// list of refused names can say since when and why a name is on it, and a lift can give
// back the level a punishment took.
#pragma once

#include "pexhost/common/Status.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexhost {

enum class RefusalKind {
    punished, // a session's carrier handlers changed something
    added,    // the sysop refused a name by hand
    lifted,   // the sysop lifted the refusal, or it lapsed
};

// "punished", "added", "lifted"; and back (false for any other word).
const char *refusal_kind_name(RefusalKind kind);
bool parse_refusal_kind(std::string_view word, RefusalKind &kind);

struct RefusalEvent {
    int64_t id = 0; // given by the store, in the order of the events
    RefusalKind kind = RefusalKind::punished;
    int64_t time = 0;         // seconds since 1970
    std::optional<int> node;  // the node of a drop; none for the sysop's commands
    uint32_t user_number = 0; // 0: the name is no user's
    std::string name;         // CP437 bytes, as the user base stores names
    std::string menu;         // where the caller dropped
    // Punished: the caller's level before and after the handlers, and the expiry level.
    // Lifted: the level at the lift and the level it left (the same when not restored).
    std::optional<uint16_t> level_before, level_after, expiry_level;
    // Punished and added: the lines that went into the list (0 or 1). Lifted: the lines
    // taken out.
    int list_lines = 0;
    std::optional<int> message_area;
    std::optional<uint32_t> message_number;
    std::string reason; // added: the sysop's reason; lifted: by whom or why
    // A lift is recorded before the list is rewritten and finished after: an unfinished one
    // is a lift that was stopped between the two, which the next lift or list completes.
    bool finished = true;
};

class UserStore;

// The history's table on the user base's connection; as cheap to make as a reference.
class RefusalHistory {
public:
    explicit RefusalHistory(UserStore &store) : store_(store) {}

    // Stores the event and gives it its id.
    Status record(RefusalEvent &event);
    // Every event of the name (by name key; every name when it is empty), oldest first.
    Status of(std::string_view name, std::vector<RefusalEvent> &events) const;
    // A lift, recorded unfinished, and the caller's level set to restore_level in the same
    // transaction when that is given: only while the base still holds lift.level_before, so
    // that a level changed meanwhile is never written over (the failure says so).
    Status record_lift(RefusalEvent &lift, std::optional<uint16_t> restore_level);
    Status finish_lift(int64_t id);

private:
    UserStore &store_;
};

} // namespace pexhost
