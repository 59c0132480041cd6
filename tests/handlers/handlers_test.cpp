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

TEST(handler_registry, takes_only_the_kinds_of_the_contract_with_a_routine) {
    int routine = 0, context = 0, owner = 0;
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
        ASSERT_TRUE(registry.install(PEX_HANDLER_KIND_KEY, &routine, &context, &owner).ok());
        const Status status = registry.install(c.kind, c.handler, c.context, &owner);
        EXPECT_EQ(status.ok(), c.taken) << status.message();
        if (c.taken) {
            EXPECT_EQ(registry.size(), 2u);
            EXPECT_TRUE(registry.contains({c.kind, c.handler, c.context, &owner}));
        } else {
            EXPECT_EQ(registry.size(), 1u);
            EXPECT_EQ(status.message(), "a module asked to install a handler of unknown kind " +
                                            std::to_string(c.kind) +
                                            " or without a routine; refused");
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
