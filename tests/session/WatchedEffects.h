// The system's effects with a moment of the test's own when the carrier handlers have all
// run, before the user base is written and the drop's last line is logged: for the session
// tests that look at the system directory, or change it, just then.
#pragma once

#include "pexhost/session/Effects.h"

#include <functional>

namespace pexhost {

class WatchedEffects : public SystemEffects {
public:
    using SystemEffects::SystemEffects;
    bool finish_carrier_handlers(const UserFields &before, const UserFields *after,
                                 const std::function<void()> &end_of_call) override {
        if (at_finish)
            at_finish();
        return SystemEffects::finish_carrier_handlers(before, after, end_of_call);
    }
    std::function<void()> at_finish;
};

} // namespace pexhost
