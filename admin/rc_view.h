// What the admin tool shows of the init scripts that velmora-rc runs: their
// state from the runner's state file and from their pid files, for
// `velmora status`, and their times on the boot timeline, for `velmora
// boot`. The tool only reads: it never runs a script. The building of
// both is pure; the callers read the files.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "rc/graph.h"
#include "rc/state_file.h"

// ---- Pid files (rc_pid_files.cpp) ---------------------------------------------------
// Where the script `name` with text `script` keeps its daemon's pid, in the
// order they are tried: a "# pidfile: PATH" comment line, its PIDFILE=
// lines, the files its start-stop-daemon --pidfile and LSB -p options name
// (with the variables set by plain assignments earlier in the script
// replaced), then /run/NAME.pid. Paths that still hold shell code are left
// out. Each path once.
std::vector<std::string> script_pid_files(const std::string &name, const std::string &script);

// The pid a pid file's text holds: its first line, a decimal number with
// blanks around; 0 when it holds none.
int pid_of_pid_file(const std::string &text);

// ---- Status of the scripts (rc_status.cpp) ------------------------------------------
enum rc_service_state {
    RC_STARTING,      // the runner's start is still going on
    RC_STOPPING,      // its stop is
    RC_RUNNING,       // started, and its pid file names a live process
    RC_DEAD,          // started, but the pid in its pid file is gone
    RC_STARTED,       // started, and no pid file to tell more
    RC_FAILED,        // the start or stop ended non-zero or by a signal
    RC_TIMED_OUT,     // killed after its time limit
    RC_STOPPED,       // stopped by the runner
    RC_SKIPPED,       // not run: a required dependency missing, not executable
    RC_UNRECORDED,    // not acted on by the runner, but its pid file names a live process
};

struct rc_service_status {
    std::string name;
    bool recorded = false;       // in the state file
    rc::ScriptRecord record;     // when recorded
    rc_service_state state = RC_STARTED;
    std::string pid_file;        // the one read, "" when none is there
    int pid = 0;                 // from it, 0 when none
    bool alive = false;
};

struct rc_status_report {
    std::string state_path;
    bool state_found = false;    // the file is there
    std::string problem;         // why it cannot be used, "" when it can
    std::string level;           // the level of the runner's last run
    std::vector<rc_service_status> services;   // in the runner's order, then the unrecorded
};

// What one script's pid files say. `pid_file_text` gives a pid file's text
// (false when it is not there or cannot be read), `alive` whether a pid
// runs.
struct rc_probe {
    std::function<bool(const std::string &path, std::string *text)> pid_file_text;
    std::function<bool(int pid)> alive;
};

// The report from the state file (null when there is none) and the
// scripts of /etc/init.d (`scripts`: names and texts). A script the state
// file does not name is listed only when its pid file names a live process.
rc_status_report build_rc_status(const rc::StateFile *state, const std::vector<std::pair<std::string, std::string>> &scripts,
                                 const rc_probe &probe);
// The state word of the text and the JSON ("running", "dead", ...).
const char *rc_state_word(rc_service_state state);
// True for the states that need the administrator: failed, timed out, dead.
bool rc_state_is_fault(rc_service_state state);
std::string format_rc_status_text(const rc_status_report &report);
// The "rc" member of `velmora status --json`: an object.
std::string format_rc_status_json(const rc_status_report &report);
// Reads the state file at `path` and the scripts of /etc/init.d; the
// problem is set when the file is there but cannot be read or parsed.
rc_status_report read_rc_status(const std::string &path);

// ---- Boot timeline (rc_timeline.cpp) ------------------------------------------------
// Puts the scripts of `state` on `timeline` (built by build_boot_timeline),
// their times counted from its origin.
void add_rc_steps(boot_timeline *timeline, const rc::StateFile &state);

// Reads the runner's state file at `path`: true and `state` set when it is
// there and parses, `problem` set when it is there but cannot be used (not
// a regular file, not the runner's format).
bool read_rc_state(const std::string &path, rc::StateFile *state, std::string *problem);

// ---- Checking the scripts (rc_check.cpp) --------------------------------------------
// What `velmora check` reads of the init scripts, gathered by the caller.
struct rc_tree {
    bool scripts_found = false;               // /etc/init.d is there
    std::vector<rc::Script> scripts;          // its scripts with their headers
    std::vector<std::string> not_executable;  // of those, the ones velmora-rc would skip
    // The link folders that are there ("S", "0".."6") and their entries.
    std::vector<std::pair<std::string, std::vector<std::string>>> link_folders;
    bool map_found = false;                   // /etc/velmora/facilities could be read
    rc::Facilities map;
};

struct rc_check {
    std::vector<std::string> problems;   // each makes the check fail
    std::vector<std::string> notes;
    std::vector<std::string> summary;    // what each folder starts and stops
};

// The problems of the scripts as velmora-rc would meet them: links to
// scripts that are not there, faulty facility lines, faulty headers of the
// scripts a folder links, and for each folder's stops and starts the
// graph's reports (missing required names, unknown facilities, cycles),
// one line for the folders that share one. A level's starts count the
// boot's scripts (rcS.d) as started before them; a folder's stops count
// every script not stopped there as staying up.
rc_check check_rc_tree(const rc_tree &tree);
std::string format_rc_check(const rc_check &check);
// Reads the scripts, the link folders and the facility map under `root`
// ("" for the machine's own).
rc_tree read_rc_tree(const std::string &root);
