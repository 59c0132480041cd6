// Fuzzes the JAM reader on damaged bases: the input replaces one of the four files of a
// small good base (or, split in three, all of them), and reading every message, the whole
// base and its header must never crash; what read_all returns must agree with read.
#include "pexhost/jam/BaseAppender.h"
#include "pexhost/jam/BaseReader.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

const char *const extensions[] = {".jhr", ".jdt", ".jdx", ".jlr"};

std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_whole(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A directory of its own for the process, and the four files of a base with three
// messages, one of them a reply-sized long one, kept to start every input from.
struct Template {
    test_support::TemporaryDirectory directory{"jam-fuzz"};
    std::string base = directory.file("base");
    std::string files[4];

    Template() {
        pexhost::BaseAppender writer(base);
        for (int index = 0; index < 3; ++index) {
            pexhost::NewMessage message;
            message.from = "Sam Sysop";
            message.to = "Caller " + std::to_string(index);
            message.subject = "Subject \xFE " + std::to_string(index);
            message.lines = {"Dear caller,\n", std::string(static_cast<std::size_t>(40 * index), 'x')};
            message.is_private = index == 1;
            message.when = 1700000000;
            uint32_t number = 0;
            std::vector<std::string> repairs;
            if (!writer.post(message, number, repairs))
                std::abort();
        }
        for (int file = 0; file < 4; ++file)
            files[file] = read_whole(base + extensions[file]);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Template good;
    if (size == 0)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string files[4] = {good.files[0], good.files[1], good.files[2], good.files[3]};
    const unsigned mode = data[0] % 5;
    if (mode < 4) {
        files[mode] = input;
    } else {
        // Three files in one input: headers, texts and index, split at the first two
        // occurrences of "|||".
        const std::size_t first = input.find("|||");
        const std::size_t second = first == std::string::npos ? first : input.find("|||", first + 3);
        files[0] = input.substr(0, first);
        files[1] = first == std::string::npos ? "" : input.substr(first + 3, second - first - 3);
        files[2] = second == std::string::npos ? "" : input.substr(second + 3);
    }
    for (int file = 0; file < 4; ++file)
        write_whole(good.base + extensions[file], files[file]);

    const pexhost::BaseReader base(good.base);
    pexhost::BaseHeader header{};
    (void)base.read_header(header);
    std::vector<pexhost::StoredMessage> all;
    const bool whole = static_cast<bool>(base.read_all(all));
    for (std::size_t index = 0; index < all.size(); ++index) {
        if (index > 0 && all[index].number <= all[index - 1].number)
            std::abort(); // read_all gives number order
        pexhost::StoredMessage one;
        if (!base.read(all[index].number, one) || one.text != all[index].text || one.from != all[index].from ||
            one.deleted != all[index].deleted)
            std::abort(); // a message read_all returned reads the same alone
    }
    if (!whole && !all.empty())
        std::abort(); // a failure gives no half list
    // Numbers around the stored ones, and ones far outside them.
    for (uint32_t number : {0u, 1u, 2u, 3u, 4u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        pexhost::StoredMessage one;
        (void)base.read(number, one);
    }
    return 0;
}
