// The handler registry: which installations it takes, what a removal matches, and how
// modules leave it, each with everything it registered, the last loaded first.
#include "pexhost/handlers/HandlerRegistry.h"

#include "pex/pex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace pexhost {
namespace {

TEST(handler_registry, removal_matches_kind_handler_and_context) {
    int a = 0, b = 0, context = 0, other_context = 0;
    HandlerRegistry registry;
    ASSERT_TRUE(registry.install(7, &a, &context, &context).ok());
    ASSERT_TRUE(registry.install(6, &a, &context, &context).ok());
    ASSERT_TRUE(registry.install(7, &b, &context, &context).ok());
    EXPECT_FALSE(registry.remove(7, &a, &other_context));
    EXPECT_FALSE(registry.remove(6, &b, &context));
    EXPECT_TRUE(registry.remove(7, &a, &context));
    const auto carriers = registry.of_kind(7);
    ASSERT_EQ(carriers.size(), 1u);
    EXPECT_EQ(carriers[0].handler, &b);
    registry.unload_module(&context);
    EXPECT_TRUE(registry.empty());
}

// A registration is the triple (kind, handler, context): installed again it stays one, in its
// first place, and one removal withdraws it. The steps name four registrations: k and j are
// key handlers with the same context, o is k's routine with another context, c is k's routine
// as a carrier handler. "+k" installs k, "-k" removes it.
TEST(handler_registry, a_registration_installed_twice_is_kept_once) {
    const struct {
        const char *name;
        std::vector<std::string> steps;
        std::string removals;      // what each removal answered, 1 for found, in order
        std::string registrations; // what is left: the key handlers, then the carrier handlers
    } cases[] = {
        {"installed twice", {"+k", "+k"}, "", "k"},
        {"installed twice, removed once", {"+k", "+k", "-k"}, "1", ""},
        {"removed twice", {"+k", "-k", "-k"}, "10", ""},
        {"installed again keeps its first place", {"+k", "+j", "+k"}, "", "kj"},
        {"installed again after its removal goes last", {"+k", "+j", "-k", "+k"}, "1", "jk"},
        {"another context is another registration", {"+k", "+o", "+o", "-k"}, "1", "o"},
        {"another kind is another registration", {"+k", "+c", "+c", "-k"}, "1", "c"},
        {"another routine is another registration", {"+k", "+j", "-j", "-j"}, "10", "k"},
    };
    int routine = 0, other_routine = 0, context = 0, other_context = 0;
    const auto triple = [&](char name) -> HandlerRegistration {
        switch (name) {
        case 'k': return {PEX_HANDLER_KIND_KEY, &routine, &context};
        case 'j': return {PEX_HANDLER_KIND_KEY, &other_routine, &context};
        case 'o': return {PEX_HANDLER_KIND_KEY, &routine, &other_context};
        default: return {PEX_HANDLER_KIND_CARRIER, &routine, &context};
        }
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandlerRegistry registry;
        std::string removals;
        for (const std::string &step : c.steps) {
            const HandlerRegistration r = triple(step[1]);
            if (step[0] == '+')
                ASSERT_TRUE(registry.install(r.kind, r.handler, r.context, &context).ok()) << step;
            else
                removals += registry.remove(r.kind, r.handler, r.context) ? '1' : '0';
        }
        EXPECT_EQ(removals, c.removals);
        std::string left;
        for (int16_t kind : {PEX_HANDLER_KIND_KEY, PEX_HANDLER_KIND_CARRIER})
            for (const auto &r : registry.of_kind(kind))
                for (char name : std::string("kjoc")) {
                    const HandlerRegistration named = triple(name);
                    if (r.kind == named.kind && r.handler == named.handler && r.context == named.context)
                        left += name;
                }
        EXPECT_EQ(left, c.registrations);
        EXPECT_EQ(registry.size(), c.registrations.size());
    }
}

// Installed again by another module, a registration stays the first one's and goes with it.
TEST(handler_registry, a_registration_installed_again_keeps_its_first_owner) {
    int routine = 0, first = 0, second = 0;
    HandlerRegistry registry;
    ASSERT_TRUE(registry.install(PEX_HANDLER_KIND_CARRIER, &routine, &first, &first).ok());
    ASSERT_TRUE(registry.install(PEX_HANDLER_KIND_CARRIER, &routine, &first, &second).ok());
    EXPECT_TRUE(registry.contains({PEX_HANDLER_KIND_CARRIER, &routine, &first, &first}));
    registry.unload_module(&second);
    EXPECT_EQ(registry.size(), 1u);
    registry.unload_module(&first);
    EXPECT_TRUE(registry.empty());
}

// The routine of a registration comes back as the function type of its kind, callable as is.
int16_t key_seen = 0;
int16_t on_key(uint16_t key) {
    key_seen = static_cast<int16_t>(key);
    return 1;
}
int16_t on_carrier() { return 7; }

TEST(handler_registry, gives_each_routine_as_the_type_of_its_kind) {
    int context = 0;
    HandlerRegistry registry;
    ASSERT_TRUE(registry.install(PEX_HANDLER_KIND_KEY, reinterpret_cast<void *>(&on_key), &context, &context).ok());
    ASSERT_TRUE(
        registry.install(PEX_HANDLER_KIND_CARRIER, reinterpret_cast<void *>(&on_carrier), &context, &context).ok());
    const auto keys = registry.of_kind<PEX_HANDLER_KIND_KEY>();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].routine(PEX_KEY_ALT_H), 1);
    EXPECT_EQ(key_seen, static_cast<int16_t>(PEX_KEY_ALT_H));
    EXPECT_EQ(keys[0].registration.owner, &context);
    const auto carriers = registry.of_kind<PEX_HANDLER_KIND_CARRIER>();
    ASSERT_EQ(carriers.size(), 1u);
    EXPECT_EQ(carriers[0].routine(), 7);
}

TEST(handler_registry, takes_only_the_kinds_of_the_contract_with_a_routine) {
    int routine = 0, other_routine = 0, context = 0, owner = 0;
    const struct {
        const char *name;
        int16_t kind;
        void *handler;
        void *context;
        bool taken;
    } cases[] = {
        {"key handler", PEX_HANDLER_KIND_KEY, &routine, &context, true},
        {"carrier handler", PEX_HANDLER_KIND_CARRIER, &routine, &context, true},
        {"carrier handler without a context", PEX_HANDLER_KIND_CARRIER, &routine, nullptr, true},
        {"kind 0", 0, &routine, &context, false},
        {"the kind below the key kind", PEX_HANDLER_KIND_KEY - 1, &routine, &context, false},
        {"the kind above the carrier kind", PEX_HANDLER_KIND_CARRIER + 1, &routine, &context, false},
        {"a negative kind", -1, &routine, &context, false},
        {"key handler without a routine", PEX_HANDLER_KIND_KEY, nullptr, &context, false},
        {"carrier handler without a routine", PEX_HANDLER_KIND_CARRIER, nullptr, &context, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HandlerRegistry registry;
        ASSERT_TRUE(registry.install(PEX_HANDLER_KIND_KEY, &other_routine, &context, &owner).ok());
        const Status status = registry.install(c.kind, c.handler, c.context, &owner);
        EXPECT_EQ(status.ok(), c.taken) << status.message();
        if (c.taken) {
            EXPECT_EQ(registry.size(), 2u);
            EXPECT_TRUE(registry.contains({c.kind, c.handler, c.context, &owner}));
        } else {
            EXPECT_EQ(registry.size(), 1u);
            EXPECT_EQ(status.message(), "a module asked to install a handler of unknown kind " +
                                            std::to_string(c.kind) + " or without a routine; refused");
        }
    }
}

// Modules A, B, C, D (as many as the case loads), each installing a key and a carrier
// handler. Those whose load does not stay are unloaded at once; then all that remain are
// unloaded the way a session ends, and after every unload the registrations left are
// exactly those of the modules still loaded, in installation order.
TEST(handler_registry, modules_leave_with_their_handlers_the_last_loaded_first) {
    const struct {
        const char *name;
        std::string loads;   // one letter per module, in load order
        std::string ended;   // the modules whose load did not stay
        std::string unloads; // the order in which the others go at the end
    } cases[] = {
        {"one module", "A", "", "A"},
        {"every module stays", "ABCD", "", "DCBA"},
        {"the first ends at its load", "ABC", "A", "CB"},
        {"one in the middle ends at its load", "ABCD", "B", "DCA"},
        {"the last ends at its load", "ABC", "C", "BA"},
        {"every load ends", "AB", "AB", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::array<int, 4> modules{};
        std::array<int, 2> routines{};
        HandlerRegistry registry;
        std::string loaded;
        auto module_of = [&](char letter) -> const void * { return &modules.at(letter - 'A'); };
        auto letter_of = [&](const void *owner) {
            return static_cast<char>('A' + (static_cast<const int *>(owner) - modules.data()));
        };
        // The registrations of the modules still loaded, in the order they were installed.
        auto expect_registrations_of = [&](const std::string &letters) {
            std::vector<HandlerRegistration> expected;
            for (char letter : letters)
                for (int16_t kind : {PEX_HANDLER_KIND_KEY, PEX_HANDLER_KIND_CARRIER})
                    expected.push_back({kind, &routines[kind - PEX_HANDLER_KIND_KEY],
                                        const_cast<void *>(module_of(letter)), module_of(letter)});
            EXPECT_EQ(registry.size(), expected.size()) << "still loaded: " << letters;
            for (int16_t kind : {PEX_HANDLER_KIND_KEY, PEX_HANDLER_KIND_CARRIER}) {
                std::vector<const void *> owners, expected_owners;
                for (const auto &r : registry.of_kind(kind))
                    owners.push_back(r.owner);
                for (const auto &r : expected)
                    if (r.kind == kind) {
                        expected_owners.push_back(r.owner);
                        EXPECT_TRUE(registry.contains(r)) << "module " << letter_of(r.owner);
                    }
                EXPECT_EQ(owners, expected_owners) << "kind " << kind;
            }
        };

        for (char letter : c.loads) {
            registry.add_module(module_of(letter));
            loaded += letter;
            for (int16_t kind : {PEX_HANDLER_KIND_KEY, PEX_HANDLER_KIND_CARRIER})
                ASSERT_TRUE(registry
                                .install(kind, &routines[kind - PEX_HANDLER_KIND_KEY],
                                         const_cast<void *>(module_of(letter)), module_of(letter))
                                .ok());
            if (c.ended.find(letter) != std::string::npos) {
                registry.unload_module(module_of(letter));
                loaded.pop_back();
                EXPECT_FALSE(registry.has_module(module_of(letter)));
            }
            expect_registrations_of(loaded);
        }
        EXPECT_EQ(registry.module_count(), loaded.size());

        std::string unloads;
        while (const void *last = registry.last_module()) {
            ASSERT_LT(unloads.size(), c.loads.size()) << "a module does not leave";
            unloads += letter_of(last);
            registry.unload_module(last);
            loaded.erase(loaded.find(letter_of(last)), 1);
            expect_registrations_of(loaded);
        }
        EXPECT_EQ(unloads, c.unloads);
        EXPECT_TRUE(registry.empty());
        EXPECT_EQ(registry.module_count(), 0u);
    }
}

} // namespace
} // namespace pexhost
