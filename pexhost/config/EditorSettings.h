// The [Editor] section of pexhost.ini: how long a caller's message may be, and how many
// messages a caller may write, per call and per hour, before the flood limit stops them.
// Every key is optional; the defaults fit a small system's message areas.
#pragma once

namespace pexhost {

struct EditorSettings {
    int max_lines = 200;        // lines of one message
    int max_bytes = 16000;      // bytes of one message's text, a CR after each line included
    int messages_per_call = 5;  // 0: no limit
    int messages_per_hour = 10; // per caller, over every call of the last hour; 0: no limit
};

// One key of [Editor]: a whole number from minimum to maximum, kept in value.
struct EditorSettingKey {
    const char *name;
    int minimum, maximum;
    int EditorSettings::*value;
    const char *help;
};

inline constexpr EditorSettingKey editor_setting_keys[] = {
    {"MaxLines", 1, 10000, &EditorSettings::max_lines,
     "lines from 1 to 10000 that one message may have, e.g. MaxLines = 200"},
    {"MaxBytes", 80, 1000000, &EditorSettings::max_bytes,
     "bytes from 80 to 1000000 that one message's text may have, line ends included, e.g. MaxBytes = 16000"},
    {"MessagesPerCall", 0, 10000, &EditorSettings::messages_per_call,
     "messages from 0 to 10000 that a caller may write in one call, 0 for no limit, e.g. MessagesPerCall = 5"},
    {"MessagesPerHour", 0, 10000, &EditorSettings::messages_per_hour,
     "messages from 0 to 10000 that a caller may write in an hour, over all their calls, 0 for no limit, e.g. "
     "MessagesPerHour = 10"},
};

} // namespace pexhost
