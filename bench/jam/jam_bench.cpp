// How long one post takes into a nearly empty base and into a base of 100,000 messages.
// A post reads only file sizes and the base header, so the two figures should match. Each
// base grows by the posts measured (a fixed 2,000 per run), so the small one stays small
// and the large one large; shrinking them back between posts would measure the file
// system's block allocation instead.
#include "pexhost/jam/MessageBase.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

pexhost::NewMessage sample_message(uint32_t index) {
    pexhost::NewMessage message;
    message.from = "John Caller";
    message.to = "SysOp";
    message.subject = "Dropped carrier " + std::to_string(index);
    message.lines = {"The caller left the menu without hanging up.\n", "",
                     "\xFE\xFE\xFE Quenlow 1.2 \xFE\xFE\xFE"};
    message.is_private = true;
    return message;
}

// A base in its own temporary directory, holding `messages` messages to begin with.
class BenchBase {
public:
    explicit BenchBase(uint32_t messages) {
        char pattern[] = "/tmp/jam-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        directory_ = pattern;
        base_ = std::make_unique<pexhost::MessageBase>(directory_ + "/area");
        for (uint32_t index = 0; index < messages; ++index)
            post();
    }
    ~BenchBase() { std::filesystem::remove_all(directory_); }

    void post() {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        if (!base_->post(sample_message(++posted_), number, repairs))
            std::abort();
    }

private:
    std::string directory_;
    std::unique_ptr<pexhost::MessageBase> base_;
    uint32_t posted_ = 0;
};

// Built once for the whole run: the large one takes 100,000 posts.
BenchBase &base_of(uint32_t messages) {
    static std::unique_ptr<BenchBase> empty, large;
    std::unique_ptr<BenchBase> &base = messages == 0 ? empty : large;
    if (!base)
        base = std::make_unique<BenchBase>(messages);
    return *base;
}

void post_into_base(benchmark::State &state) {
    BenchBase &base = base_of(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state)
        base.post();
}

} // namespace

BENCHMARK(post_into_base)
    ->Arg(0)
    ->Arg(100000)
    ->ArgName("messages")
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
