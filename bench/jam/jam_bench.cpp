// How long one post takes into a nearly empty base, into a base of 100,000 messages, and
// into one of 100,000 where another tool has deleted a message (ActiveMsgs then no longer
// matches the index). A post reads only file sizes, the base header and its post record,
// so the figures should match. Each base grows by the posts measured (a fixed 2,000 per
// run), so the small one stays small and the large one large; shrinking them back between
// posts would measure the file system's block allocation instead.
//
// Then a base of 1,000,000 messages, written directly in the JAM layout: a post after each
// outside change (another tool deletes or undeletes message 1, moving ActiveMsgs and
// ModCounter; not timed), and a post into a base without a post record whose counters
// disagree with the index, the one case left where a post walks the whole index.
#include "pexhost/jam/JamCrc.h"
#include "pexhost/jam/JamFormat.h"
#include "pexhost/jam/BaseAppender.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ModuleVersion.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

pexhost::NewMessage sample_message(uint32_t index) {
    pexhost::NewMessage message;
    message.from = "John Caller";
    message.to = "SysOp";
    message.subject = "Dropped carrier " + std::to_string(index);
    message.lines = {"The caller left the menu without hanging up.\n", "", QUENLOW_SIGNATURE_CP437};
    message.is_private = true;
    return message;
}

// A base in its own temporary directory, holding `messages` messages to begin with.
class BenchBase {
public:
    explicit BenchBase(uint32_t messages) : directory_("jam-bench") {
        base_ = std::make_unique<pexhost::BaseAppender>(directory_.file("area"));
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
        if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0 || std::fread(bytes, 1, 4, file) != 4)
            std::abort();
        std::fclose(file);
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }
    static void write_u32(const std::string &path, long offset, uint32_t value) {
        const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                        static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
        std::FILE *file = std::fopen(path.c_str(), "r+b");
        if (file == nullptr || std::fseek(file, offset, SEEK_SET) != 0 || std::fwrite(bytes, 1, 4, file) != 4)
            std::abort();
        std::fclose(file);
    }

    test_support::TemporaryDirectory directory_;
    std::unique_ptr<pexhost::BaseAppender> base_;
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

// A base of `messages` short messages, its files written in a few large writes.
class MillionBase {
public:
    explicit MillionBase(uint32_t messages) : directory_("jam-bench-large") {
        using namespace pexhost::jam;
        std::string headers = encode_base_header(pexhost::BaseHeader{0, messages, messages, no_value, 1});
        std::string index, texts;
        for (uint32_t position = 0; position < messages; ++position) {
            MessageHeader header;
            header.message_number = position + 1;
            header.attribute = attribute_local | attribute_type_local;
            header.text_offset = static_cast<uint32_t>(texts.size());
            header.text_length = 2;
            texts += "x\r";
            put_u32(index, pexhost::jam_crc("SysOp"));
            put_u32(index, static_cast<uint32_t>(headers.size()));
            headers += encode_message_header(header, {{subfield_sender_name, "John Caller"},
                                                      {subfield_receiver_name, "SysOp"},
                                                      {subfield_subject, "Dropped carrier"}});
        }
        write(directory_.file("area.jhr"), headers);
        write(directory_.file("area.jdx"), index);
        write(directory_.file("area.jdt"), texts);
        write(directory_.file("area.jlr"), "");
        base_ = std::make_unique<pexhost::BaseAppender>(directory_.file("area"));
        post(); // the first post finds the counters right and writes the post record
    }

    void post() {
        uint32_t number = 0;
        std::vector<std::string> repairs;
        if (!base_->post(sample_message(++posted_), number, repairs))
            std::abort();
    }

    // Another JAM tool deletes message 1, or undeletes it: MSG_DELETED in its header,
    // ActiveMsgs one lower or higher, ModCounter one higher.
    void change_outside() {
        const int headers = ::open(directory_.file("area.jhr").c_str(), O_RDWR);
        const int index = ::open(directory_.file("area.jdx").c_str(), O_RDONLY);
        uint32_t offset = 0, attribute = 0, counters[2] = {};
        if (headers < 0 || index < 0 || ::pread(index, &offset, 4, 4) != 4 ||
            ::pread(headers, &attribute, 4, offset + 52) != 4 || ::pread(headers, counters, 8, 8) != 8)
            std::abort();
        attribute ^= pexhost::jam::attribute_deleted;
        counters[1] += (attribute & pexhost::jam::attribute_deleted) ? -1u : 1u;
        ++counters[0];
        if (::pwrite(headers, &attribute, 4, offset + 52) != 4 || ::pwrite(headers, counters, 8, 8) != 8)
            std::abort();
        ::close(headers);
        ::close(index);
    }

    // What a base that pexhost's post record never knew looks like with counters one off.
    void forget_post_record_and_miscount() {
        std::remove(directory_.file("area.pxpost").c_str());
        const int headers = ::open(directory_.file("area.jhr").c_str(), O_RDWR);
        uint32_t active = 0;
        if (headers < 0 || ::pread(headers, &active, 4, 12) != 4)
            std::abort();
        --active;
        if (::pwrite(headers, &active, 4, 12) != 4)
            std::abort();
        ::close(headers);
    }

private:
    static void write(const std::string &path, const std::string &bytes) {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size())
            std::abort();
        std::fclose(file);
    }

    test_support::TemporaryDirectory directory_;
    std::unique_ptr<pexhost::BaseAppender> base_;
    uint32_t posted_ = 0;
};

MillionBase &million_base() {
    static MillionBase base(1000000);
    return base;
}

void post_after_an_outside_change(benchmark::State &state) {
    MillionBase &base = million_base();
    for (auto _ : state) {
        state.PauseTiming();
        base.change_outside();
        state.ResumeTiming();
        base.post();
    }
}

void post_walking_the_index(benchmark::State &state) {
    MillionBase &base = million_base();
    for (auto _ : state) {
        state.PauseTiming();
        base.forget_post_record_and_miscount();
        state.ResumeTiming();
        base.post();
    }
}

} // namespace

BENCHMARK(post_into_base)->Arg(0)->Arg(100000)->ArgName("messages")->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(post_into_base_with_a_deleted_message)->Arg(100000)->ArgName("messages")->Iterations(2000)->Unit(benchmark::kMicrosecond);

BENCHMARK(post_after_an_outside_change)->ArgName("messages")->Arg(1000000)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(post_walking_the_index)->ArgName("messages")->Arg(1000000)->Iterations(10)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
