// Registrations are kept in one vector in installation order, and the modules in another in
// load order; the lists are a handful of entries long, so a linear walk is the simplest
// correct structure. The kind check is generated from the contract's list of kinds.
#include "pexhost/handlers/HandlerRegistry.h"

#include "pex/pex.h"

#include <algorithm>
#include <string>

namespace pexhost {

// Registrations and loaded modules sit in two vectors linked only by the owner pointer, which is
// compared and not dereferenced. install and remove identify a registration through find, by kind,
// handler and context, while unload_module goes by owner. of_kind hands out copies, and contains
// tells whether such a copy is still registered.
bool is_handler_kind(int16_t kind) {
    switch (kind) {
// Each kind becomes a bare case label that falls through to the shared return true, so a kind
// added to the list is accepted without an edit here.
#define PEXHOST_HANDLER_KIND_CASE(id, number, name, type) case PEX_HANDLER_KIND_##id:
        PEX_HANDLER_KINDS(PEXHOST_HANDLER_KIND_CASE)
#undef PEXHOST_HANDLER_KIND_CASE
        return true;
    default: return false;
    }
}

Status HandlerRegistry::install(int16_t kind, void *handler, void *context, const void *owner) {
    if (!is_handler_kind(kind) || handler == nullptr)
        return Status::failure("a module asked to install a handler of unknown kind " + std::to_string(kind) +
                               " or without a routine; refused");
    // The owner is not compared: a second module installing the same triple gets success but owns
    // nothing, and the registration goes when its first owner unloads.
    if (find(kind, handler, context) == registrations_.end())
        registrations_.push_back({kind, handler, context, owner});
    return Status::success();
}

bool HandlerRegistry::remove(int16_t kind, void *handler, void *context) {
    auto found = find(kind, handler, context);
    if (found == registrations_.end())
        return false;
    registrations_.erase(found);
    return true;
}

std::vector<HandlerRegistration>::const_iterator HandlerRegistry::find(int16_t kind, void *handler, void *context) const {
    return std::find_if(registrations_.begin(), registrations_.end(),
                        [&](const auto &r) { return r.kind == kind && r.handler == handler && r.context == context; });
}

void HandlerRegistry::add_module(const void *owner) { modules_.push_back(owner); }

void HandlerRegistry::unload_module(const void *owner) {
    std::erase_if(registrations_, [&](const auto &r) { return r.owner == owner; });
    // Removes every equal pointer, so a module added twice leaves the load order in one call.
    std::erase(modules_, owner);
}

const void *HandlerRegistry::last_module() const { return modules_.empty() ? nullptr : modules_.back(); }

bool HandlerRegistry::has_module(const void *owner) const {
    return std::find(modules_.begin(), modules_.end(), owner) != modules_.end();
}

std::vector<HandlerRegistration> HandlerRegistry::of_kind(int16_t kind) const {
    std::vector<HandlerRegistration> found;
    for (const auto &r : registrations_)
        if (r.kind == kind)
            found.push_back(r);
    return found;
}

// The owner counts here, unlike in find: a triple removed and then installed by another module
// does not match the old copy.
bool HandlerRegistry::contains(const HandlerRegistration &registration) const {
    return std::any_of(registrations_.begin(), registrations_.end(), [&](const auto &r) {
        return r.kind == registration.kind && r.handler == registration.handler && r.context == registration.context &&
               r.owner == registration.owner;
    });
}

} // namespace pexhost
