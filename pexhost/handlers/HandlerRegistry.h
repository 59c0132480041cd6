// The host's registry of event handlers: what modules installed with HostInstallHandler,
// in installation order. A registration is the triple (kind, handler, context); removal
// matches all three, and unloading a module drops every registration it owns.
#pragma once

#include <cstdint>
#include <vector>

namespace pexhost {

struct HandlerRegistration {
    int16_t kind = 0;
    void *handler = nullptr;
    void *context = nullptr;
    const void *owner = nullptr; // the module that was running when it was installed
};

class HandlerRegistry {
public:
    void install(int16_t kind, void *handler, void *context, const void *owner);
    // Removes the first registration equal in kind, handler and context; false if none.
    bool remove(int16_t kind, void *handler, void *context);
    void drop_owner(const void *owner);
    // A copy, so that handlers may install or remove while the host walks the list.
    std::vector<HandlerRegistration> of_kind(int16_t kind) const;
    bool contains(const HandlerRegistration &registration) const;
    bool empty() const { return registrations_.empty(); }
    std::size_t size() const { return registrations_.size(); }

private:
    std::vector<HandlerRegistration> registrations_;
};

} // namespace pexhost
