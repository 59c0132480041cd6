// Rendering of a settings check report as the sysop's table and as JSON. Widths are
// counted in characters, not bytes, since values show CP437 glyphs as UTF-8.
#include "check/ReportOutput.h"

#include "pexhost/common/WholeNumber.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/settings/ModuleSettings.h"

namespace quenlow_check {

namespace {

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t width(const std::string &text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx, so the three bytes of "…" count as one character.
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++count;
    return count;
}

// At most `limit` characters; a longer text ends in "…".
std::string fitted(const std::string &text, std::size_t limit) {
    // The limit must be at least 1, since limit - 1 below is unsigned and would wrap at 0.
    if (width(text) <= limit)
        return text;
    std::string out;
    std::size_t count = 0;
    for (const char c : text) {
        const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        // Stops only at a byte that starts a character, so no UTF-8 sequence is cut. With a limit
        // of 26, the 26th start ends the loop after 25 characters, and "…" makes up the 26th.
        if (starts && ++count > limit - 1)
            break;
        out += c;
    }
    return out + "…";
}

std::string padded(const std::string &text, std::size_t columns) {
    // Compared before subtracting because the sizes are unsigned. A text wider than the column is
    // returned whole.
    return text + std::string(columns > width(text) ? columns - width(text) : 0, ' ');
}

const char *state_name(FileState state) {
    switch (state) {
    case FileState::Present: return "present";
    case FileState::Missing: return "missing";
    case FileState::Unreadable: return "unreadable";
    }
    // Reached only by a value outside the three enumerators.
    return "present";
}

// "MsgFile_3-10, AllowDrop_2, AllowDrop_4-10" for the numbered keys left out of the table.
std::string ranges(const std::vector<std::pair<std::string, int>> &keys) {
    std::string out;
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t j = i;
        // Extends the run while the prefix is the same and the number rises by one, so keys must
        // arrive grouped and ascending. MsgFile_3, MsgFile_4, MsgFile_5, AllowDrop_2 gives
        // "MsgFile_3-5, AllowDrop_2".
        while (j + 1 < keys.size() && keys[j + 1].first == keys[i].first && keys[j + 1].second == keys[j].second + 1)
            ++j;
        out += (out.empty() ? "" : ", ") + keys[i].first + std::to_string(keys[i].second);
        if (j > i)
            out += "-" + std::to_string(keys[j].second);
        i = j + 1;
    }
    return out;
}

// Splits at the last underscore. The prefix keeps that underscore, so it compares equal to the
// module's prefixes when the table is grouped. Both outputs are left untouched when it returns
// false.
bool numbered(const std::string &key, std::string &prefix, int &number) {
    const auto underscore = key.rfind('_');
    if (underscore == std::string::npos)
        return false;
    const std::optional<int> parsed = pexhost::parse_whole_number<int>(key.substr(underscore + 1));
    if (!parsed)
        return false;
    prefix = key.substr(0, underscore + 1);
    number = *parsed;
    return true;
}

// "QUENLOW.INI:27: " or "ENGLISH.MSG:3: " where a finding has a line; else the subject,
// unless the message begins by naming it.
std::string where(const Finding &finding) {
    if (finding.line > 0)
        return finding.file + ":" + std::to_string(finding.line) + ": ";
    // rfind with position 0 tests only the beginning of the message.
    if (finding.subject.empty() || finding.message.rfind(finding.subject, 0) == 0)
        return "";
    return finding.subject + ": ";
}

} // namespace

// The state picks the form: a missing file gives the findings and the minimal file, an unreadable
// one only the findings, and a present one the whole table and lists.
std::string report_text(const CheckReport &report) {
    std::ostringstream out;
    if (report.state == FileState::Missing) {
        out << "quenlow-check: " << report.configuration_path << " is missing.\n\n";
        for (const Finding &finding : report.findings)
            out << finding.message << "\n";
        if (!report.minimal_file.empty()) {
            out << "\nA minimal working QUENLOW.INI for this system:\n\n";
            // Split into lines so that each can be indented; a final newline adds no blank line.
            std::istringstream lines(report.minimal_file);
            for (std::string line; std::getline(lines, line);)
                out << "    " << line << "\n";
        }
        return out.str();
    }
    out << "quenlow-check: " << report.configuration_path << "\n";
    if (report.state == FileState::Unreadable) {
        for (const Finding &finding : report.findings)
            out << "\n" << finding.message << "\n";
        return out.str();
    }

    // Warnings are numbered; a row names the numbers of the warnings about its key.
    std::map<std::string, std::string> marks;
    int number = 0;
    for (const Finding &finding : report.findings) {
        if (finding.severity != Severity::Warning)
            continue;
        std::string &mark = marks[finding.subject];
        // The bracket stays open here and is closed when the row is printed: warnings 1 and 3
        // about one key are held as "[1,3" and shown as "[1,3] ".
        mark += (mark.empty() ? "[" : ",") + std::to_string(++number);
    }

    // Used both to measure and to print, so a long value can't push the columns out of line.
    constexpr std::size_t value_limit = 26;
    // Points into report.rows, which stays unchanged for the whole call.
    std::vector<const KeyRow *> shown_rows;
    std::vector<std::pair<std::string, int>> left_out;
    for (const KeyRow &row : report.rows) {
        std::string prefix;
        int key_number = 0;
        // All three conditions are needed: an unnumbered key keeps its row even when absent and
        // empty, and so does a numbered key written in the file with an empty value.
        if (!row.in_file && row.module_value.empty() && numbered(row.key, prefix, key_number))
            left_out.emplace_back(prefix, key_number);
        else
            shown_rows.push_back(&row);
    }
    // The least widths are those of the three headings, "Key", "In the file" and "The module
    // gets".
    std::size_t key_width = 3, file_width = 11, module_width = 15;
    for (const KeyRow *row : shown_rows) {
        key_width = std::max(key_width, width(row->key));
        file_width = std::max(file_width, width(fitted(row->in_file ? row->file_value : "-", value_limit)));
        module_width = std::max(module_width, width(fitted(row->module_value, value_limit)));
    }
    out << "\n"
        << padded("Key", key_width) << "  " << padded("In the file", file_width) << "  "
        << padded("The module gets", module_width) << "  Meaning\n";
    for (const KeyRow *row : shown_rows) {
        // count() comes first because operator[] would add an entry for a key without warnings.
        std::string mark = marks.count(row->key) != 0 ? marks[row->key] + "] " : "";
        std::string line = padded(row->key, key_width) + "  " +
                           padded(fitted(row->in_file ? row->file_value : "-", value_limit), file_width) + "  " +
                           padded(fitted(row->module_value, value_limit), module_width) + "  " + mark + row->meaning;
        // Removes the padding left at the end of a row whose meaning is empty.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out << line << "\n";
    }
    // Grouped by table, in the module's order of tables.
    const auto table_rank = [](const std::string &prefix) {
        return prefix == MsgFileKeyPrefix ? 0 : prefix == LangDescKeyPrefix ? 1 : 2;
    };
    // Stable, so numbers keep their row order within a prefix. Without the grouping, rows that
    // alternate between tables would break every run and ranges() would list the keys singly.
    std::stable_sort(left_out.begin(), left_out.end(), [&](const auto &left, const auto &right) {
        return table_rank(left.first) < table_rank(right.first);
    });
    if (!left_out.empty())
        out << "Not in the file, and empty for the module: " << ranges(left_out) << ".\n";

    out << "\n";
    if (number == 0) {
        out << "No warnings.\n";
    } else {
        out << number << (number == 1 ? " warning:\n" : " warnings:\n");
        // Counted afresh over the same findings in the same order as the marks above; a change to
        // one loop's order or filter must be made in the other, or the table's numbers point to
        // the wrong warnings.
        int shown_number = 0;
        for (const Finding &finding : report.findings)
            if (finding.severity == Severity::Warning)
                out << "  " << ++shown_number << ". " << where(finding) << finding.message << "\n";
    }
    bool heading = false;
    for (const Finding &finding : report.findings) {
        if (finding.severity != Severity::Information)
            continue;
        // The heading waits for the first information finding, so a report without one has no
        // empty section.
        if (!heading)
            out << "\nFor information:\n";
        heading = true;
        out << "  - " << where(finding) << finding.message << "\n";
    }
    return out.str();
}

// Unlike the table, this gives each row, including those summed up there, and values at full
// length. ordered_json keeps the fields in the order they are added.
std::string report_json(const CheckReport &report) {
    nlohmann::ordered_json document;
    document["system_directory"] = report.system_directory;
    document["file"] = report.configuration_path;
    document["state"] = state_name(report.state);
    document["exit_status"] = report.exit_status();
    // Set to an array explicitly, so that a report without rows gives [] rather than null.
    document["keys"] = nlohmann::ordered_json::array();
    for (const KeyRow &row : report.rows) {
        document["keys"].push_back({{"key", row.key},
                                    {"capacity", row.capacity},
                                    {"in_file", row.in_file},
                                    {"line", row.line},
                                    {"file_value", row.file_value},
                                    {"module_value", row.module_value},
                                    {"meaning", row.meaning},
                                    {"warned", row.warned}});
    }
    document["findings"] = nlohmann::ordered_json::array();
    for (const Finding &finding : report.findings) {
        document["findings"].push_back({{"severity", finding.severity == Severity::Warning ? "warning" : "information"},
                                        {"subject", finding.subject},
                                        {"file", finding.file},
                                        {"line", finding.line},
                                        {"message", finding.message}});
    }
    // An empty text becomes null, so a script can tell that there is no minimal file without
    // comparing strings.
    document["minimal_file"] = report.minimal_file.empty() ? nlohmann::ordered_json(nullptr)
                                                           : nlohmann::ordered_json(report.minimal_file);
    // Every text is UTF-8 already; replace rather than fail should a path not be.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace quenlow_check
