// How long one post takes into a nearly empty base, into a base of 100,000 messages, and
// into one of 100,000 where another tool has deleted a message (ActiveMsgs then no longer
// matches the index, and pexhost's count note keeps the post from walking it). A post
// reads only file sizes, the base header and that note, so the figures should match. Each
// base grows by the posts measured (a fixed 2,000 per run), so the small one stays small
// and the large one large; shrinking them back between posts would measure the file
// system's block allocation instead.
#include "pexhost/jam/MessageBase.h"
#include "tests/support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

#include <cstdio>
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
    explicit BenchBase(uint32_t messages) : directory_("jam-bench") {
        base_ = std::make_unique<pexhost::MessageBase>(directory_.file("area"));
        for (uint32_t index = 0; index < messages; ++index)
            post();
    }

    // What another JAM tool does to delete message 1: MSG_DELETED in its header,
    // ActiveMsgs one lower, ModCounter one higher.
    void delete_first_message() {
        const std::string headers = directory_.file("area.jhr"), index = directory_.file("area.jdx");
        const uint32_t offset = read_u32(index, 4);
        write_u32(headers, offset + 52, read_u32(headers, offset + 52) | 0x80000000u);
        write_u32(headers, 12, read_u32(headers, 12) - 1);
        write_u32(headers, 8, read_u32(headers, 8) + 1);
    }

    void post() {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        if (!base_->post(sample_message(++posted_), number, repairs))
            std::abort();
    }

private:
    static uint32_t read_u32(const std::string &path, long offset) {
        unsigned char bytes[4] = {};
        std::FILE *file = std::fopen(path.c_str(), "rb");
        if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0 ||
            std::fread(bytes, 1, 4, file) != 4)
            std::abort();
        std::fclose(file);
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    static void write_u32(const std::string &path, long offset, uint32_t value) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        std::FILE *file = std::fopen(path.c_str(), "r+b");
        if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0 ||
            std::fwrite(bytes, 1, 4, file) != 4)
            std::abort();
        std::fclose(file);
    }

    test_support::TemporaryDirectory directory_;
    std::unique_ptr<pexhost::MessageBase> base_;
    uint32_t posted_ = 0;
};

// Built once for the whole run: the large ones take 100,000 posts each.
BenchBase &base_of(uint32_t messages, bool with_deletion) {
    static std::unique_ptr<BenchBase> empty, large, large_with_deletion;
    std::unique_ptr<BenchBase> &base = messages == 0 ? empty : with_deletion ? large_with_deletion : large;
    if (!base) {
        base = std::make_unique<BenchBase>(messages);
        if (with_deletion) {
            base->delete_first_message();
            base->post(); // the one post that walks the index, and leaves the count note
        }
    }
    return *base;
}

void post_into_base(benchmark::State &state) {
    BenchBase &base = base_of(static_cast<uint32_t>(state.range(0)), false);
    for (auto _ : state)
        base.post();
}

void post_into_base_with_a_deleted_message(benchmark::State &state) {
    BenchBase &base = base_of(static_cast<uint32_t>(state.range(0)), true);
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
BENCHMARK(post_into_base_with_a_deleted_message)
    ->Arg(100000)
    ->ArgName("messages")
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
