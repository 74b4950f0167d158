// The runner's state file: what velmora-rc started and stopped, with the
// times, so that the next level's run knows what runs and the admin tool
// can show it. Format and parse only (no file access): the runner and the
// admin tool link this one module; only the runner writes the file.
//
// Text, lines ending in "\n", fields separated by one TAB:
//   velmora-rc-state TAB 1 TAB LEVEL          (LEVEL: S or 0-6)
//   NAME TAB ACTION TAB STATE TAB START TAB END TAB EXIT TAB WAITED
// one line per script acted on, in the order they were started:
//   NAME    the script's file name in /etc/init.d (no '/', TAB or control
//           character)
//   ACTION  start | stop (the last action taken)
//   STATE   running | started | failed | timeout | stopped | skipped
//   START, END  CLOCK_REALTIME as SECONDS.MICROSECONDS (6 digits); END is
//           "-" while running
//   EXIT    decimal exit status, "-" when none, "sig:N" when ended by signal N
//   WAITED  comma-separated names (scripts or $facilities) waited for, the
//           one that ended last first; "-" when none
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rc {

inline constexpr const char *state_file_path = "/run/velmora/rc.state";
// A level's run that joined the boot stage's run does not write the state
// file, which that run owns; it keeps its records, in the same format, in
// this file beside it (the state file's path with this ending), which the
// readers merge in.
inline constexpr const char *joined_state_suffix = ".joined";
inline constexpr const char *state_file_dir = "/run/velmora";
inline constexpr const char *state_file_magic = "velmora-rc-state";
inline constexpr int state_file_version = 1;

enum class Action { start, stop };

enum class RunState {
    running,  // the action is still in progress
    started,  // start ended with 0 or LSB "already running"
    failed,   // start or stop ended non-zero
    timeout,  // killed after its time limit
    stopped,  // stop ended with 0
    skipped,  // not run (missing required dependency, not executable)
};

// How an action ended: not at all (yet), with an exit code, or by a signal.
struct ExitStatus {
    enum Kind { none, code, signal } kind = none;
    int value = 0;
};

// Microseconds since the epoch; -1 stands for "-" (no time).
using Stamp = std::int64_t;
inline constexpr Stamp no_stamp = -1;

struct ScriptRecord {
    std::string name;
    Action action = Action::start;
    RunState state = RunState::running;
    Stamp start = no_stamp;
    Stamp end = no_stamp;
    ExitStatus exit;
    std::vector<std::string> waited;  // the one that ended last first
};

struct StateFile {
    std::string level;  // "S" or "0".."6"
    std::vector<ScriptRecord> scripts;
};

// True for a name that may be recorded: not empty, no '/', no TAB or other
// control character, not "." or "..".
bool valid_script_name(std::string_view name);

// True for a level the file may name: "S" or a single digit 0-6.
bool valid_level(std::string_view level);

const char *action_word(Action action);
const char *state_word(RunState state);

// The whole file's text. Records whose name is not valid_script_name, and
// waited names holding a TAB, comma or control character, are left out.
std::string format_state(const StateFile &state);

// Parses the text of a whole file into *out. Returns true on success; on
// failure returns false, leaves *out unspecified and, when error is given,
// sets it to "line N: what is wrong".
bool parse_state(std::string_view text, StateFile *out, std::string *error = nullptr);

// The state file another run left (`theirs`) with this run's records put
// in: those of `mine` whose names are in `own` replace theirs of the same
// name, the rest of theirs stays, all in the order they were started. The
// level is mine's while theirs is the boot stage's ("S"); otherwise a run
// that came after this one's start has written it, and it stays.
StateFile merge_state(const StateFile &theirs, const StateFile &mine, const std::vector<std::string> &own);

// The state file with the records of a joined run's own file put in (see
// joined_state_path): a joined record replaces the file's of the same name
// when it is newer, that is started later, or the same action ended where
// the file's still runs; the level as merge_state gives it. A joined run
// rewrites its file whole at each change, so the newer of two records is
// always the one to show, however stale the joined file is.
StateFile merge_joined(const StateFile &file, const StateFile &joined);

// The record of `name` in `state`, or nullptr.
const ScriptRecord *find_record(const StateFile &state, std::string_view name);
ScriptRecord *find_record(StateFile &state, std::string_view name);

}  // namespace rc
