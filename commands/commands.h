// The companion commands of the supervisor: runlevel, shutdown, halt (also
// poweroff and reboot) and velmora-down, the last step of levels 0 and 6.
// They are programs of their own, not pid 1, so std strings and containers
// are used freely. They talk to pid 1 only through the request records of
// /dev/initctl and read the run level from the utmp file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "down/down.h"

#define COMMANDS_UTMP_PATH "/var/run/utmp"
#define COMMANDS_NOLOGIN_PATH "/run/nologin"
#define COMMANDS_SHUTDOWN_PID_PATH "/run/shutdown.pid"

// The run-time variable that tells the level-0 entry whether to halt or to
// power off once the machine is down: "HALT" or "POWEROFF" (the default).
#define COMMANDS_HALT_VARIABLE DOWN_HALT_VARIABLE

// ---- Run level (level_record.cpp) ---------------------------------------------
// The current and previous level of the last run-level record in the utmp
// file at `path`: characters, `previous` 'N' when there was none before.
// Returns 0, or -1 when the file cannot be read or holds no such record.
int read_run_level(const std::string &path, char *current, char *previous);
// The level the machine is in now: the utmp record, else the RUNLEVEL
// variable that pid 1 gives its children; 0 when neither tells.
char current_run_level();
// Exits with status 1 and "%s: must be superuser." when not root.
void require_superuser(const char *progname);
// argv[0] without its directories.
std::string base_name(const char *path);

// ---- Requests to pid 1 (requests.cpp) ------------------------------------------
// Each sends one record over /dev/initctl; 0 when it was written, else 1
// after the client's message on stderr.
int request_level(const char *progname, char level, int delay);
// `assignment` is "NAME=value" (or a bare name, which removes it).
int request_variable(const char *progname, const std::string &assignment);

// ---- Power (power.cpp) ------------------------------------------------------------
enum power_action {
    POWER_HALT,
    POWER_OFF,
    POWER_REBOOT,
};
// Appends the record that history readers show as "shutdown system down"
// (user "shutdown", id "~~", line "~", run-level type) to the wtmp file.
void write_shutdown_record();
// The machine's last act: the record (unless `skip_record`), sync (unless
// `skip_sync`), then the kernel's halt, power-off or restart. Returns only
// when the kernel refused, after saying so on stderr; the result is then 1.
int power_down_now(const char *progname, power_action action, bool skip_record, bool skip_sync);
// The action the level-0 entry takes from INIT_HALT: POWER_HALT for "HALT",
// else POWER_OFF.
power_action level0_action(const char *halt_variable);
// The final step's name for the action.
down_action down_action_of(power_action action);
// A report function of the final step that writes "<progname>: <line>"
// to stderr (one program name per process).
down_report stderr_report(const char *progname);

// ---- The TERM-to-KILL delay (kill_delay.cpp) ------------------------------------
// Reads the seconds of -t: a decimal from 0 to pid 1's KILL_DELAY_MAX.
// Returns 0 with *seconds set, else 1 after "<progname>: -t wants seconds
// from 0 to 300, not <text>" on stderr.
int parse_kill_delay(const char *progname, const char *text, int *seconds);

// ---- Shutdown time and warnings (schedule.cpp) ---------------------------------
// Parses "now", "+M" (minutes) or "HH:MM" (24-hour clock; a time that has
// passed today means tomorrow) relative to `now`. Returns 0 and the moment
// in `when`, or -1 for anything else.
int parse_shutdown_time(const std::string &text, time_t now, time_t *when);
// Seconds before the time at which warnings go out: every hour while more
// than an hour is left, then ever closer (30, 15, 10, 5, 3, 2, 1 minutes).
// The first warning goes out at once; `next_warning_after` says how long to
// sleep from `remaining` seconds before the time until the next one (0 at
// the time itself).
int64_t next_warning_after(int64_t remaining);
// Seconds before the time at which /run/nologin is written.
constexpr int64_t NOLOGIN_LEAD_SECONDS = 300;
// "in 5 minutes", "in 1 minute", "in 30 seconds", "now".
std::string remaining_phrase(int64_t remaining);
// "reboot", "power off", "halt" for the action; "maintenance" never: a
// shutdown always ends in level 0 or 6.
std::string action_phrase(power_action action);
// The warning text shown on terminals (lines ended by "\r\n").
std::string warning_text(const std::string &host, time_t now, power_action action, int64_t remaining,
                         const std::string &message, bool cancelled);

// ---- Terminals (terminals.cpp) -------------------------------------------------
// The lines ("pts/3", "tty1") of the USER_PROCESS slots of the utmp file.
std::vector<std::string> logged_in_lines(const std::string &utmp_path);
// Writes `text` to /dev/<line> of every logged-in slot without blocking on
// a stuck terminal. Returns the number of terminals reached.
int warn_terminals(const std::string &utmp_path, const std::string &text);

