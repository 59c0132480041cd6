// Registrations are kept in one vector in installation order; the lists are a handful of
// entries long, so a linear walk is the simplest correct structure.
#include "pexhost/handlers/HandlerRegistry.h"

#include <algorithm>

namespace pexhost {

void HandlerRegistry::install(int16_t kind, void *handler, void *context, const void *owner) {
    registrations_.push_back({kind, handler, context, owner});
}

bool HandlerRegistry::remove(int16_t kind, void *handler, void *context) {
    auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto &r) {
        return r.kind == kind && r.handler == handler && r.context == context;
    });
    if (found == registrations_.end())
        return false;
    registrations_.erase(found);
    return true;
}

void HandlerRegistry::drop_owner(const void *owner) {
    std::erase_if(registrations_, [&](const auto &r) { return r.owner == owner; });
}

std::vector<HandlerRegistration> HandlerRegistry::of_kind(int16_t kind) const {
    std::vector<HandlerRegistration> found;
    for (const auto &r : registrations_)
        if (r.kind == kind)
            found.push_back(r);
    return found;
}

bool HandlerRegistry::contains(const HandlerRegistration &registration) const {
    return std::any_of(registrations_.begin(), registrations_.end(), [&](const auto &r) {
        return r.kind == registration.kind && r.handler == registration.handler &&
               r.context == registration.context && r.owner == registration.owner;
    });
}

} // namespace pexhost
