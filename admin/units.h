// velmora units: the systemd services a machine has enabled but no init
// script serves, and for each one simple enough a table line that starts
// the same command. The reading of unit files, environment files and
// command lines is pure (unit_file.cpp); units.cpp walks a root's unit
// folders and prints the report.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// ---- Unit files (unit_file.cpp) ----------------------------------------------------
// The settings of one unit: its file and then its drop-ins, in the order
// they apply. A key is "Section.Key" (e.g. "Service.ExecStart"); a value is
// the text after '=' with the blanks around it and line continuations taken
// out. An empty value resets the values given before it, as for every list
// setting of a unit file.
struct unit_settings {
    std::vector<std::pair<std::string, std::string>> entries;   // in file order
};

// Adds the settings of one file's text to `settings` (call it for the unit
// file, then for each drop-in).
void parse_unit_text(const std::string &text, unit_settings *settings);
// The values of `key` after its last reset, in order.
std::vector<std::string> unit_values(const unit_settings &settings, const std::string &key);
// The last value of `key`, or "" when it has none.
std::string unit_value(const unit_settings &settings, const std::string &key);
// The words of a list-valued setting, split at blanks and tabs.
std::vector<std::string> unit_words(const std::string &text);

// The assignments of an environment file in the unit-file dialect: NAME=VALUE
// lines, '#' and ';' comments, single or double quotes, backslash escapes
// and continuations. Returns false with `problem` set on a line that is
// none of these (shell code, for instance).
bool parse_environment_text(const std::string &text, std::vector<std::pair<std::string, std::string>> *variables,
                            std::string *problem);

// The words of a command line (an ExecStart value without its prefix
// characters) by the unit-file quoting: blanks separate words, single and
// double quotes group them, backslash escapes \\ \" \' \n \t and a blank.
// False with `problem` set for anything else (an unclosed quote, an unknown
// escape, a ';' that joins several commands).
bool split_unit_command(const std::string &line, std::vector<std::string> *words, std::string *problem);

// Environment variables by name, later ones overriding earlier ones.
using unit_environment = std::vector<std::pair<std::string, std::string>>;

// Replaces the variable references of `words` as the service manager does:
// a word "$NAME" becomes the value split at blanks (no word when empty; a
// value with quotes or backslashes is refused), a
// "${NAME}" anywhere the value as it is, "$$" a '$'. Unknown names are
// empty. `used` gets the names referred to. False with `problem` for any
// other use of '$'.
bool expand_unit_variables(const std::vector<std::string> &words, const unit_environment &environment,
                           std::vector<std::string> *expanded, std::vector<std::string> *used, std::string *problem);

// Replaces the specifiers of `text` for unit `unit_name` (e.g.
// "getty@tty1.service"): %n %N %p %P %i %I %t %%. False with `problem` for
// any other.
bool expand_unit_specifiers(const std::string &text, const std::string &unit_name, std::string *expanded,
                            std::string *problem);

// The command field of a table line that runs exactly `words`: the words
// as they are, when pid 1 splits them back the same way; else quoted for
// the shell, which pid 1 runs such a command with. False with `problem`
// when pid 1 cannot run it so (too long, too many words).
bool table_command_for(const std::vector<std::string> &words, std::string *command, std::string *problem);

// A table id for `unit_name` that is not in `taken`: up to four letters or
// digits of its name, the last ones replaced by a number where needed.
std::string table_id_for(const std::string &unit_name, const std::vector<std::string> &taken);

// `text` with each control character shown as an escape (\n, \t, \xNN),
// so that what the report quotes (a unit's name, a word holding a newline)
// stays inside its comment line.
std::string shown_in_comment(const std::string &text);

// A folder the service manager makes before the start (RuntimeDirectory=,
// StateDirectory=, CacheDirectory=, LogsDirectory=, ConfigurationDirectory=).
struct unit_folder {
    std::string path;       // absolute: the setting's base folder and the relative path
    unsigned mode = 0755;   // from the matching *DirectoryMode=
    bool for_user = true;   // owned by the unit's user and group (all but ConfigurationDirectory=)
};

// How ExecStart='s prefix changes the credentials: '+' and '!' keep root's,
// "!!" keeps them only on a kernel without ambient capabilities (where the
// daemon is expected to drop its privileges itself).
enum unit_credentials { CREDENTIALS_OF_UNIT, CREDENTIALS_ROOT, CREDENTIALS_ROOT_WITHOUT_AMBIENT };

// What the report says about one enabled service: reason and notes are
// shown_in_comment text.
struct unit_verdict {
    bool convertible = false;
    bool oneshot = false;                // Type=oneshot: runs once, to its end, at each start
    bool dynamic_user = false;           // DynamicUser=: user (and group) a system user of its own
    std::vector<std::string> words;      // the command, expanded
    std::vector<std::string> notes;      // settings the table line does not carry over
    std::string reason;                  // why it is left out, when not convertible
    std::vector<std::string> env_files;  // EnvironmentFile= values (the leading '-' kept)

    // Set when the line has to run `velmora run-unit NAME` (a user of its
    // own, folders to make), which prepares the start at each respawn.
    bool through_run_unit = false;
    std::string user, group;                 // User=, Group= ("" for root)
    unit_credentials credentials = CREDENTIALS_OF_UNIT;
    std::vector<std::string> capabilities;   // AmbientCapabilities=: lower case, no "cap_"
    std::vector<unit_folder> folders;
    unit_environment environment;            // Environment=, then the files' variables
};

// The environment files a unit names, each with its "may be missing" mark.
struct environment_file {
    std::string path;
    bool optional = false;       // '-' before the path
    bool read = false;           // it could be read
    std::string text;
};

// Decides whether the unit `unit_name` with `settings` runs as one table
// line: one ExecStart of Type simple, exec, notify, dbus or oneshot (or none given), no
// dependency on another service or mount, nothing the service manager
// prepares before the start beyond what run-unit does (the user and group,
// the folders, the ambient capabilities; through_run_unit then). `files`
// are the unit's environment files, read or not; a file is only needed when
// the command uses its variables, or when run-unit gives its variables to
// the process.
unit_verdict judge_unit(const std::string &unit_name, const unit_settings &settings,
                        const std::vector<environment_file> &files);

// ---- Starting a unit's service (unit_start.cpp, run_unit.cpp) ---------------------
// One folder to make before the start, parents first. A parent is made
// root's with mode 0755 when missing and left alone otherwise; the folder
// a setting names (`named`) gets its mode, and the unit's user and group
// when `for_user`, whether it was there before or not.
struct folder_step {
    std::string path;
    unsigned mode = 0755;
    bool named = false;
    bool for_user = false;
};
std::vector<folder_step> unit_folder_steps(const std::vector<unit_folder> &folders);

// Whether a folder on the way to a step (or the step's own) may be used:
// one owned by another user than root or the unit's could be swapped by
// that user for a folder of someone else's, so it is refused.
bool folder_owner_allowed(unsigned owner, unsigned unit_uid);

// What a step changes on the folder as found (owner, group, mode): its
// owner and group when either differs from the unit's, its mode when it
// differs. Nothing for a parent.
struct folder_change {
    bool owner = false;
    bool mode = false;
};
folder_change folder_step_change(const folder_step &step, unsigned have_uid, unsigned have_gid, unsigned have_mode,
                                 unsigned uid, unsigned gid);

// Whether the command runs under the unit's user and group rather than
// root's, given the prefix and the kernel's support of ambient capabilities.
bool unit_switches_credentials(const unit_verdict &verdict, bool ambient_supported);

// The kernel's number of a capability named as in a verdict ("sys_time");
// -1 for a name it does not know.
int capability_number(const std::string &name);

// What run-unit does to its own credentials before it executes the command,
// so that nothing runs as root with the unit's environment.
struct unit_start_plan {
    bool switches = false;             // false: the command keeps root's credentials
    bool set_user = false;             // the uid changes too, not only the group
    unsigned uid = 0, gid = 0;
    std::vector<unsigned> groups;      // the supplementary groups (none with only Group=)
    std::vector<int> capabilities;     // ambient (and so inheritable and permitted) after the switch
};

// The plan for a convertible verdict with the user's numeric `uid` and
// `gid` (Group='s when it names one) and `user_groups`, the groups that
// name the user with `gid` among them. False with `problem` for a
// capability the kernel has no number for.
bool plan_unit_start(const unit_verdict &verdict, unsigned uid, unsigned gid, bool ambient_supported,
                     const std::vector<unsigned> &user_groups, unit_start_plan *plan, std::string *problem);

// The environment of the command: `inherited` (run-unit's own, from pid 1),
// then USER, LOGNAME, HOME and SHELL when the unit names a user, then the
// unit's variables; a later assignment of a name replaces the earlier one
// in its place. Entries are "NAME=VALUE".
std::vector<std::string> unit_start_environment(const char *const *inherited, const unit_verdict &verdict,
                                                const std::string &home, const std::string &shell);

// The table command of a line that starts `unit_name` through run-unit.
bool run_unit_command_for(const std::string &unit_name, std::string *command, std::string *problem);

// `velmora run-unit NAME`: reads the unit (file and drop-ins) and its
// environment files at each start, makes its folders, switches to the
// unit's credentials and only then executes the command with the unit's
// environment. Returns
// only on failure (ADMIN_REJECTED when the unit cannot be started so,
// ADMIN_UNREADABLE on bad use), with `err` saying why.
int run_run_unit(const std::vector<std::string> &args, std::string *err);

// ---- Reading a root's units (unit_load.cpp) ----------------------------------------
// The names in a folder but "." and "..", sorted; none when it cannot be read.
std::vector<std::string> sorted_folder_names(const std::string &path);
// The file of unit `name` inside `root` ("" for the running machine's),
// found as the service manager searches the unit folders (an instance by
// its template): "/dev/null" when masked, "" when there is none.
std::string find_unit_file(const std::string &root, const std::string &name);
// Follows the links at `path` inside `root`: the last path, "/dev/null"
// for a masked unit, "" when a link leads nowhere.
std::string resolve_in_root(const std::string &root, std::string path);
// Reads `file` (a path inside `root`) and the unit's drop-ins into
// `settings`; false when the file cannot be read.
bool read_unit(const std::string &root, const std::string &name, const std::string &file, unit_settings *settings);
// The environment files the unit names, read from inside `root`.
std::vector<environment_file> read_environment_files(const std::string &root, const unit_settings &settings);
// The running machine's unit `name`, read and judged as run-unit starts
// it: false with `why` ("the unit is masked", "no unit file to read" or
// the verdict's reason) when it cannot be started.
bool load_startable_unit(const std::string &name, unit_settings *settings, unit_verdict *verdict, std::string *why);

// ---- A unit's service kept by the admin tool (unit_keep.cpp, unit_keeper.cpp) -------
// What the keeper of one service takes from its unit: when to start it
// again, how long to wait, how to reload it.
struct unit_keep_policy {
    std::string restart = "no";      // Restart=
    long restart_ms = 100;           // RestartSec=
    long stop_timeout_ms = 90000;    // TimeoutStopSec= (or TimeoutSec=); 0: no limit
    int start_burst = 5;             // StartLimitBurst=
    long start_interval_ms = 10000;  // StartLimitIntervalSec=; 0: no limit
    bool reload_by_hangup = false;   // ExecReload= sends the main process SIGHUP
    std::vector<int> prevent_restart_codes;   // RestartPreventExitStatus= (exit codes)
    bool logger = false;             // Alias=syslog.service: the system's logger
    bool oneshot = false;            // Type=oneshot: run to its end, once per boot
};

// A time span of a unit file ("90", "100ms", "1min 30s", "infinity": -1)
// in milliseconds; false when it is none.
bool parse_unit_time_span(const std::string &text, long *ms);
// The keeper's policy from the unit's settings (a value it cannot read
// keeps the service manager's default).
unit_keep_policy keep_policy_of(const unit_settings &settings);
// Whether the service is started again after it ended with `wait_status`
// (as waitpid gives it), by Restart= as the service manager reads it.
bool restart_after_exit(const unit_keep_policy &policy, int wait_status);
// Whether one more start at `now_ms` stays within the start limit, given
// the times of the earlier starts (kept, oldest first, pruned here).
bool start_within_limit(const unit_keep_policy &policy, std::vector<long> *starts, long now_ms);

// Where the keepers hold their pid files and locks.
constexpr char UNIT_KEEPER_FOLDER[] = "/run/velmora/units";

// `velmora keep-unit NAME.service ACTION`: the body of the init script
// that `velmora units --install` makes. start puts a keeper in the
// background (a session of its own, holding a lock on its pid file for its
// whole life) that runs the service through run-unit, relays its output to
// the system log, starts it again as Restart= says and stops it with TERM,
// then KILL after TimeoutStopSec=, when it gets TERM. A oneshot's start
// runs it to its end in the foreground, once per boot (a mark in the
// keepers' folder says it ran; stop takes the mark away); stop, restart,
// try-restart, reload, force-reload and status as an init script does,
// with the LSB's exit statuses (status: 0 running, 3 not running).
int run_keep_unit(const std::vector<std::string> &args, std::string *out, std::string *err);

// ---- The init script made from a unit (unit_script.cpp) ---------------------------
// The header word that stands for unit `unit` in a dependency: a facility
// for the targets that have one ("network-online.target" is "$network"),
// for a service the script that `script_of` names for its stem (an init
// script that provides it, or one made from a unit), "" for what no script
// stands for.
std::string header_word_for_unit(const std::string &unit,
                                 const std::function<std::string(const std::string &)> &script_of);

struct unit_script_facts {
    std::string unit;                      // "rsyslog.service"
    std::string description;               // Description=
    std::vector<std::string> provides;     // the stem, then the Alias= stems
    std::vector<std::string> required;     // header words of Requires=/BindsTo=
    std::vector<std::string> should;       // of After=/Wants=, and $syslog for a non-logger
    std::vector<std::string> start_levels; // "2" "3" "4" "5"
};
// The facts of unit `unit`, enabled in the folder `wanted_by` (e.g.
// "multi-user.target.wants"; the levels 2 3 4 5, or S for
// sysinit.target's), for its script; `script_of` as for
// header_word_for_unit.
unit_script_facts script_facts_of(const std::string &unit, const unit_settings &settings, const std::string &wanted_by,
                                  const std::function<std::string(const std::string &)> &script_of);
// The text of the init script: an LSB header from the facts, a mark line
// that carries a sum of the rest of the text, and a body that hands the
// action to `tool` keep-unit.
std::string unit_init_script(const unit_script_facts &facts, const std::string &tool);
// Whether `text` is a script unit_init_script made and nobody changed
// since (its mark is there and its sum matches).
bool init_script_as_made(const std::string &text);

// ---- Timers (unit_timer.cpp) ------------------------------------------------------
// The base names of the programs a service's ExecStart= lines run, but
// for helpers beside its work (sh, install, find, ...).
std::vector<std::string> unit_program_names(const unit_settings &service);
// Whether a cron file's `text` names one of `programs` as a word (or the
// last part of a path).
bool cron_text_runs(const std::string &text, const std::vector<std::string> &programs);
// The cron schedule ("@daily", ...) of a timer: a named OnCalendar=, or an
// OnUnitActiveSec=/OnUnitInactiveSec= of an hour, a day or a week; "" with
// `problem` set for any other.
std::string cron_schedule_of(const unit_settings &timer, std::string *problem);

// ---- The report (units.cpp) ---------------------------------------------------------
// `velmora units [--root DIR]`: every line of its output is a comment of
// the table or a table line, so that it can be appended to a table as it
// is. ADMIN_OK when every enabled service is kept (by a script, the table
// or a printed line), ADMIN_REJECTED when some are left out,
// ADMIN_UNREADABLE when the root has no unit folder or on bad use.
// With --install, for each service that a line would start, it writes
// /etc/init.d/NAME (unit_init_script) instead, unless a file is there that
// it did not make as it is, or it made one before that is gone (the
// administrator's removal is kept), and prints the names of the scripts
// written, one a line, for update-rc.d. ADMIN_OK when the report was made
// (whatever it left out, which it lists), ADMIN_REJECTED when a script
// could not be written, ADMIN_UNREADABLE when the root has no unit folder
// or on bad use.
// Each enabled timer is listed with the cron job that stands in for it
// (a file of /etc/cron.d or /etc/cron.{hourly,daily,weekly,monthly}, or
// /etc/crontab, that runs its service's program), else with a line for
// /etc/cron.d that runs the service through run-unit on its schedule.
int run_units(const std::vector<std::string> &args, std::string *out, std::string *err);

// Where --install records the scripts it made, one name a line, so that
// one the administrator removed is not made again.
constexpr char UNIT_SCRIPTS_RECORD[] = "/var/lib/velmora/unit-scripts";
