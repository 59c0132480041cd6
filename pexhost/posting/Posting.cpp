// The one posting path of the host: a message goes into its area's base under the base's
// lock, after whatever waits in the outbox for that base, or into the outbox when the base
// stays locked. The start's delivery of the whole outbox is here too.
#include "pexhost/posting/Posting.h"

#include "pexhost/config/SystemFile.h"
#include "pexhost/jam/BaseAppender.h"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace pexhost {

namespace {

// Puts a message that could not be posted now into the outbox, and says why in outcome.
void wait_in_outbox(Outbox &outbox, const MessageArea &area, const NewMessage &message, const std::string &reason,
                    PostOutcome &outcome) {
    WaitingMessage waiting;
    waiting.area = area.number;
    waiting.base = area.base_path;
    waiting.message = message;
    if (waiting.message.when == 0)
        waiting.message.when = std::time(nullptr);
    if (const Status added = outbox.add(waiting); !added) {
        outcome.result = PostOutcome::Result::refused;
        outcome.log_lines.push_back("message from " + message.from + " to " + message.to + " not posted in area " +
                                    std::to_string(area.number) + ": " + reason +
                                    "; and the outbox could not take it: " + added.message());
        outcome.error = reason + "; " + added.message();
        return;
    }
    outcome.result = PostOutcome::Result::waiting;
    outcome.outbox_name = waiting.name;
    outcome.log_lines.push_back("message from " + message.from + " to " + message.to + " for area " +
                                std::to_string(area.number) + " waits in the outbox as OUTBOX/" + waiting.name + ": " +
                                reason);
}

} // namespace

PostOutcome post_message(const std::string &system_directory, const HostConfig &config, Outbox &outbox, int16_t area,
                         const NewMessage &message) {
    PostOutcome outcome;
    std::vector<std::string> &lines = outcome.log_lines;
    const MessageArea *configured = config.find_area(area);
    if (configured == nullptr) {
        lines.push_back("message from " + message.from + " to " + message.to + " not posted: area " +
                        std::to_string(area) + " is not configured in pexhost.ini");
        return outcome;
    }
    std::string waits_because;
    {
        BaseAppender base(system_file(system_directory, configured->base_path));
        base.set_lock_timeout(std::chrono::milliseconds(config.lock_wait_milliseconds));
        BaseWriter writer;
        std::vector<std::string> repairs;
        Status status = base.open_for_writing(writer, repairs);
        for (const auto &repair : repairs)
            lines.push_back("message base " + configured->base_path + ": " + repair);
        if (!status && writer.locked_out())
            waits_because = status.message();
        if (status) {
            // What waits for this base goes in first, so that messages keep their order.
            DeliveryReport report;
            const Status delivered = deliver_waiting(writer, outbox, configured->base_path, report);
            lines.insert(lines.end(), report.delivered.begin(), report.delivered.end());
            for (const auto &problem : report.problems)
                lines.push_back("outbox: " + problem);
            if (!delivered)
                waits_because = "the messages waiting before it could not be delivered: " + delivered.message();
        }
        uint32_t number = 0;
        if (status && waits_because.empty())
            status = writer.append(message, number);
        if (status && waits_because.empty()) {
            outcome.result = PostOutcome::Result::posted;
            outcome.number = number;
            lines.push_back("message " + std::to_string(number) + " posted in area " + std::to_string(area) + " (" +
                            configured->name + ") from " + message.from + " to " + message.to);
            if (!writer.reply_note().empty()) {
                outcome.reply_note = "message " + std::to_string(number) + " in area " + std::to_string(area) + ": " +
                                     writer.reply_note();
                lines.push_back(outcome.reply_note);
            }
        } else if (waits_because.empty()) {
            lines.push_back("message from " + message.from + " to " + message.to + " not posted in area " +
                            std::to_string(area) + ": " + status.message());
            outcome.error = status.message();
        }
    }
    // Outside the base's lock: the outbox is the fallback for a base others hold.
    if (!waits_because.empty())
        wait_in_outbox(outbox, *configured, message, waits_because, outcome);
    return outcome;
}

std::string outbox_folder(const std::string &system_directory) { return system_file(system_directory, "OUTBOX/"); }

void deliver_outbox(const std::string &system_directory, const HostConfig &config, Outbox &outbox,
                    const std::function<void(std::string_view)> &log) {
    std::vector<WaitingMessage> waiting;
    std::vector<std::string> problems;
    if (const Status listed = outbox.list(waiting, problems); !listed) {
        log("outbox: " + listed.message());
        return;
    }
    // Made once here, so that the look each post takes at it finds it.
    if (outbox.folder_missing())
        if (const Status made = outbox.make_folder(); !made)
            log("outbox: " + made.message());
    for (const auto &problem : problems)
        log("outbox: " + problem);
    // A waiting file is data, not an order: it is delivered only to the base that pexhost.ini
    // gives its area, never to a path written in it.
    std::vector<std::string> bases;
    for (const WaitingMessage &message : waiting) {
        const MessageArea *configured = config.find_area(message.area);
        if (configured == nullptr || configured->base_path != message.base) {
            log("outbox: OUTBOX/" + message.name + " is for area " + std::to_string(message.area) + " in " +
                message.base + ", which is " +
                (configured == nullptr ? "not an area of pexhost.ini" : "not that area's base in pexhost.ini") +
                "; it is not delivered and stays where it is");
            continue;
        }
        if (std::find(bases.begin(), bases.end(), message.base) == bases.end())
            bases.push_back(message.base);
    }
    for (const std::string &base_path : bases) {
        BaseAppender base(system_file(system_directory, base_path));
        // A start does not wait out a held lock; the base's next post delivers instead.
        base.set_lock_timeout(std::chrono::milliseconds(std::min(config.lock_wait_milliseconds, 200)));
        BaseWriter writer;
        std::vector<std::string> repairs;
        const Status opened = base.open_for_writing(writer, repairs);
        for (const auto &repair : repairs)
            log("message base " + base_path + ": " + repair);
        DeliveryReport report;
        const Status delivered = opened ? deliver_waiting(writer, outbox, base_path, report) : opened;
        for (const auto &line : report.delivered)
            log(line);
        if (!delivered)
            log("outbox: messages for " + base_path + " still wait: " + delivered.message());
    }
}

} // namespace pexhost
