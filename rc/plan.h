// Which scripts a run for one level stops and starts. Pure: the caller
// lists the /etc/rcN.d folder and reads the state file.
//
// A link "SNNname" in /etc/rcN.d means "started in N", "KNNname" "stopped
// in N"; NN (two digits) carries no order here, the headers do. Going to
// level L (1-5): stop the scripts with a K link in rcL.d that may run,
// then start those with an S link that are not up; a script up and still
// wanted is left running. A script may run when it is up, or when the
// level left has an S link for it: what a package's maintainer script or
// an administrator started through the script (invoke-rc.d, service)
// leaves no trace in the state file, and a stop of what does not run is
// harmless (LSB: it succeeds). S: start every script with an S link in
// rcS.d that is not up. 0 and 6: stop every script that has a K link
// there, up or not; nothing is started (the final step ends the rest).
// "Up" means the state file's last action for it is a start that is
// running or ended "started".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "rc/state_file.h"

namespace rc {

// The folder of a level's links, "/etc/rcS.d" and the like.
std::string links_folder(std::string_view level);
inline constexpr const char *scripts_folder = "/etc/init.d";

// Splits a link name "S01cron" into its kind ('S' or 'K') and script name
// ("cron"). False for any other name (README, dot files, a name without
// the two digits).
bool parse_link_name(std::string_view link, char *kind, std::string *script);

struct LevelLinks {
    std::vector<std::string> start;  // script names, sorted, unique
    std::vector<std::string> stop;
};

// The links among a folder's entry names (other entries are ignored).
LevelLinks links_from_entries(const std::vector<std::string> &entries);

bool is_up(const StateFile &state, std::string_view script);

struct Plan {
    std::vector<std::string> stop;   // sorted
    std::vector<std::string> start;  // sorted
};

// `links`: those of the level entered; `previous_starts`: the names of
// the S links of the level left (none when it was not one of 1-5).
Plan plan_level(std::string_view level, const LevelLinks &links, const StateFile &state,
                const std::vector<std::string> &previous_starts = {});

}  // namespace rc
