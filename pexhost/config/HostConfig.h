// The host's configuration, pexhost.ini in the system directory: the system's and the
// sysop's names, the languages, the nodes, the host's files, the message areas and the
// modules to load. It is read with the host's INI parser and checked strictly, because
// every mistake in it would otherwise show up later as a misbehaving session.
//
// The file (section and key names compare without regard to case):
//   [System]      Name, Sysop (both required), Languages (comma-separated, at most 15
//                 characters each, the first is the default), Nodes (1..9999),
//                 IdleTimeout (seconds, 0..86400, 0 = none), LockWait (milliseconds a post
//                 waits for a locked message base, 0..600000, before the message goes to
//                 the outbox), LogFile, UserBase, MenuFile (relative to the system
//                 directory unless absolute); the telnet node's limits: LoginTimeout,
//                 IdleWarnings, IdleHangUp, NodesPerAddress, DiskReserve (below, with
//                 HostConfig's fields); NameHoldDays; NewUserLevel, NewUserExpireLevel
//                 (0..65535, the levels a new user gets; 10 and 0 when not given)
//   [Area]        one per message area: Number (0..32767, unique), Name, Base (the JAM
//                 base path without extension; no ".." component), all three required;
//                 ReadLevel, WriteLevel (0..65535, 0 when not given: everybody)
//   [Level]       one per access level profile (LevelProfiles.h): Level (0..65535, one
//                 profile per level) and Name required; MinutesPerCall, MinutesPerDay
//                 (0..1440, 0 = no limit), Logon (Yes, the default, or No). Without any,
//                 the table is default_level_profiles()
//   [Module]      one per module, in load order: Name (letters, digits, '_', '-'),
//                 Arguments (split on blanks; double quotes group, "" is an empty argument),
//                 Required (Yes, the default: serve does not start when the module ends
//                 at its start; No: a module that may end at its start, as with "off")
//   [Logins]      at most one: the login protections (LoginSettings.h)
//   [Refusals]    at most one: when recorded refusals lapse (RefusalExpiry.h)
//   [SSH]         at most one: SSH callers (SshSettings below); Listen, HostKeys,
//                 KexAlgorithms, Ciphers, MACs, HostKeyAlgorithms
//   [Editor]      at most one: the length of a caller's message and the flood limits
//                 (EditorSettings.h)
// An unknown section or key, a key given twice in one section, a key outside any section
// and a line the parser cannot read are errors: they are most likely typing mistakes.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "pexhost/common/Status.h"
#include "pexhost/config/EditorSettings.h"
#include "pexhost/config/LevelProfiles.h"
#include "pexhost/config/LoginSettings.h"
#include "pexhost/config/RefusalExpiry.h"

namespace pexhost {

struct MessageArea {
    int number = 0;
    std::string name;
    std::string base_path;
    int read_level = 0;  // the lowest level that reads the area's mail
    int write_level = 0; // the lowest level that writes in it
    // A caller's mail is found by reading every header rather than by the index's receiver
    // CRCs, for a base another tool writes wrong CRCs into.
    bool read_every_header = false;
};

// Whether a caller of that level may read (may_read) or write (may_write) in the area. A
// module writes as the system and is bound by neither.
inline bool may_read(const MessageArea &area, int level) { return level >= area.read_level; }
inline bool may_write(const MessageArea &area, int level) { return level >= area.write_level; }

struct ModuleLoad {
    std::string name;
    std::vector<std::string> arguments;
    bool required = true; // serve's start checks that it stays loaded
};

// SSH callers beside the telnet ones. Listen: "ADDR:PORT" (or "[V6ADDR]:PORT"); empty,
// SSH is off. HostKeys: Ed25519 always, RSA too when asked for ("Ed25519, RSA").
// KexAlgorithms, Ciphers, MACs, HostKeyAlgorithms: comma-separated names as OpenSSH writes
// them, in the order of preference; empty for the default. serve checks the names at its
// start (pexhost/ssh/SshAlgorithms.h).
struct SshSettings {
    std::string listen;
    bool rsa_key = false;
    std::string kex_algorithms, ciphers, macs, host_key_algorithms;
};

// The most nodes one listener may be given. What a machine really holds is less (its file
// descriptors, processes and memory; `pexhost serve` checks the descriptors at its start),
// and node numbers stay within four digits.
inline constexpr int most_nodes = 9999;

struct HostConfig {
    std::string system_name, sysop_name;
    std::vector<std::string> languages;
    std::vector<MessageArea> areas;  // in file order
    std::vector<ModuleLoad> modules; // in load order
    int nodes = 4;
    int idle_timeout_seconds = 300;
    int lock_wait_milliseconds = 30000;
    std::string log_file = "PEXHOST.LOG";
    std::string user_base = "users.db";
    std::string menu_file = "MENUS.INI";
    // The telnet node's limits: nodes are held only by callers, and the disk keeps room for
    // the callers already on line.
    // LoginTimeout: seconds for the whole login, whatever is typed.
    int login_timeout_seconds = 60;
    // IdleWarnings: seconds before an idle hang-up at which the caller is warned, largest first.
    std::vector<int> idle_warning_seconds{60, 10};
    // IdleHangUp = DropCarrier (true): an idle hang-up is a loss of carrier; LogOff: a logoff.
    bool idle_drops_carrier = false;
    // NodesPerAddress: the nodes that calls from one address hold at once.
    int nodes_per_address = 2;
    // DiskReserve: free MiB in the system directory below which new calls are turned away.
    int disk_reserve_megabytes = 16;
    // ListenBacklog: connections the kernel queues for the listener; 0 for the system's
    // largest (net.core.somaxconn), so that a burst of callers is not refused by the kernel.
    int listen_backlog = 0;
    // NameHoldDays: days a name a user left (renamed or removed) is held from anyone else.
    int name_hold_days = 180;
    // NewUserLevel, NewUserExpireLevel: what registration and `user add` without --level give.
    int new_user_level = 10;
    int new_user_expiry_level = 0;
    // The [Level] profiles; default_level_profiles() when the file has none.
    LevelTable levels = default_level_profiles();
    bool levels_given = false; // the file has [Level] sections; false: the default table
    LoginSettings logins;
    RefusalExpiry refusals;
    SshSettings ssh;
    EditorSettings editor;

    std::time_t name_hold_seconds() const { return std::time_t{name_hold_days} * 24 * 60 * 60; }

    // The area with that number; nullptr if none. Valid as long as `areas` is unchanged.
    const MessageArea *find_area(int number) const;
};

// Parses the text of a pexhost.ini. On success `config` holds the file's settings, with
// the defaults above for what it leaves out; on failure `config` is left as it was and
// the message reads "FILE_NAME:LINE: what is wrong: what was expected". file_name is used
// in messages only.
Status parse_host_config(std::string_view text, const std::string &file_name, HostConfig &config);

// Reads and parses the file at path; messages name the file by `path` as given. A file
// that cannot be read gives "cannot read PATH: REASON".
Status load_host_config(const std::string &path, HostConfig &config);

} // namespace pexhost
