// The facility map, /etc/velmora/facilities: which scripts provide the
// virtual facilities ($network, $syslog, ...) that headers name, which names
// velmora's boot script stands for (the early boot scripts that packaged
// headers require but no package here provides), and the scripts' time
// limits. Parsing is pure; reading the file is the caller's.
//
// File format, one entry a line, words separated by blanks, "#" to the end
// of the line a comment:
//   FACILITY PROVIDER...    FACILITY is met once every PROVIDER that is
//                           present (a script name or a Provides name) has
//                           ended its action; the word "boot" as a provider
//                           means the boot script meets it, so it is met
//                           also when no other provider is present.
//   timeout NAME SECONDS    the time limit of script NAME; NAME "*" sets the
//                           default for all scripts (0: no limit).
//   after SCRIPT NAME...    SCRIPT also waits for NAMEs as if its header's
//                           Should-Start listed them (an order that the
//                           packages' headers give only by way of another
//                           package, e.g. the network after udev).
//   level-after NAME...     while the boot stage's run goes on, a level's
//                           scripts also wait for the boot scripts that
//                           provide NAMEs (e.g. udev: the devices announced
//                           and settled before the services start).
//   udevd PATH              when udev is installed without an init script,
//                           the boot run starts PATH --daemon itself (as the
//                           script "udev") and has the devices announced.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rc {

inline constexpr const char *facilities_path = "/etc/velmora/facilities";
// A script's time limit unless the file says otherwise, in seconds.
inline constexpr int default_timeout_seconds = 180;

struct Facility {
    std::string name;                    // "$network", "mountkernfs"
    std::vector<std::string> providers;  // without "boot"
    bool by_boot = false;                // "boot" was among the providers
};

struct ScriptTimeout {
    std::string name;
    int seconds = 0;
};

struct ExtraOrder {
    std::string script;
    std::vector<std::string> after;
};

struct Facilities {
    std::vector<Facility> facilities;
    std::vector<ExtraOrder> order;
    std::vector<std::string> level_after;  // names of boot scripts or facilities
    std::vector<ScriptTimeout> timeouts;
    int default_timeout = default_timeout_seconds;
    std::string udevd;  // empty: no udev started without its script
    std::vector<std::string> problems;  // "line N: ..."
};

// Parses the file's text. Faulty lines are reported in problems and left out.
Facilities parse_facilities(std::string_view text);

// The facility named `name`, or nullptr.
const Facility *find_facility(const Facilities &map, std::string_view name);

// The names the map's "after" lines add to script `name`'s Should-Start.
std::vector<std::string> extra_after(const Facilities &map, std::string_view name);

// The time limit of script `name` in seconds (0: none). An interactive
// script waits for a person: only a line of its own gives it a limit.
int timeout_for(const Facilities &map, std::string_view name, bool interactive = false);

}  // namespace rc
