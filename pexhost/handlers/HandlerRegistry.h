// The host's registry of event handlers: what modules installed with HostInstallHandler,
// in installation order, and the modules of the session in load order. A registration is
// the triple (kind, handler, context), kept once however often it is installed; removal
// matches all three, and unloading a module drops every registration it owns.
#pragma once

#include "pex/pex.h"
#include "pexhost/common/Status.h"

#include <cstdint>
#include <vector>

namespace pexhost {

struct HandlerRegistration {
    int16_t kind = 0;
    void *handler = nullptr;
    void *context = nullptr;
    const void *owner = nullptr; // the module that was running when it was installed
};

// The function type PEX_HANDLER_KINDS lists for each kind.
template <PexHandlerKind Kind> struct HandlerKindType;
#define PEXHOST_HANDLER_KIND_TYPE(id, number, name, type)                                                              \
    template <> struct HandlerKindType<PEX_HANDLER_KIND_##id> { using Function = type; };
PEX_HANDLER_KINDS(PEXHOST_HANDLER_KIND_TYPE)
#undef PEXHOST_HANDLER_KIND_TYPE

template <PexHandlerKind Kind> using HandlerFunction = typename HandlerKindType<Kind>::Function;

// True for the numbers of the kinds of pex.h.
bool is_handler_kind(int16_t kind);

// A registration of one kind with its routine as that kind's function type.
template <PexHandlerKind Kind> struct TypedRegistration {
    HandlerFunction<Kind> routine;
    HandlerRegistration registration;
};

class HandlerRegistry {
public:
    // Registers a handler of one of the kinds of pex.h that has a routine; anything else is
    // refused with a failure that says why, and nothing is registered. A registration equal
    // in kind, handler and context to one already kept is taken and changes nothing: the
    // first keeps its place and its owner.
    Status install(int16_t kind, void *handler, void *context, const void *owner);
    // Removes the registration equal in kind, handler and context; false if there is none.
    bool remove(int16_t kind, void *handler, void *context);

    // A module joins before its entry routine runs, so that what it installs there is its own.
    void add_module(const void *owner);
    // The one way a module leaves, whether its load ended halfway or the session is ending:
    // every registration it owns goes, and it leaves the load order.
    void unload_module(const void *owner);
    // The module to unload next when all go: the last loaded of those still loaded, so that
    // modules go in reverse load order; nullptr when none is left.
    const void *last_module() const;
    bool has_module(const void *owner) const;
    std::size_t module_count() const { return modules_.size(); }

    // A copy, so that handlers may install or remove while the host walks the list.
    std::vector<HandlerRegistration> of_kind(int16_t kind) const;
    // The same, each with its routine as the function type of Kind, ready to call.
    template <PexHandlerKind Kind> std::vector<TypedRegistration<Kind>> of_kind() const {
        std::vector<TypedRegistration<Kind>> found;
        for (const auto &r : of_kind(Kind))
            found.push_back({reinterpret_cast<HandlerFunction<Kind>>(r.handler), r});
        return found;
    }
    bool contains(const HandlerRegistration &registration) const;
    bool empty() const { return registrations_.empty(); }
    std::size_t size() const { return registrations_.size(); }

private:
    std::vector<HandlerRegistration>::const_iterator find(int16_t kind, void *handler, void *context) const;

    std::vector<HandlerRegistration> registrations_;
    std::vector<const void *> modules_; // in load order
};

} // namespace pexhost
