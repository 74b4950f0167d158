// The companion commands of the supervisor: runlevel, shutdown, halt (also
// poweroff and reboot) and velmora-down, the last step of levels 0 and 6.
// They are programs of their own, not pid 1, so std strings and containers
// are used freely. They talk to pid 1 only through the request records of
// /dev/initctl and read the run level from the utmp file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "down/down.h"
#include "protocol/accounting.h"
#include "protocol/program.h"
#include "protocol/request.h"

constexpr char COMMANDS_NOLOGIN_PATH[] = "/run/nologin";
constexpr char COMMANDS_SHUTDOWN_PID_PATH[] = "/run/shutdown.pid";
// What the pending shutdown will do, for the shutdowns that come after it.
constexpr char COMMANDS_SHUTDOWN_PLAN_PATH[] = "/run/shutdown.plan";
// Held only for the moments in which a shutdown looks at the pending one
// and takes its place, so that two of them never both think they are alone.
constexpr char COMMANDS_SHUTDOWN_LOCK_PATH[] = "/run/shutdown.lock";

// ---- The command line (options.cpp) -------------------------------------------
// What a command line asks for besides the work itself: every program
// answers --help with its usage on standard output and status 0, --version
// with its name and version, and a wrong option with its usage on standard
// error and status 1.
enum command_verdict {
    COMMAND_RUN,
    COMMAND_HELP,
    COMMAND_VERSION,
    COMMAND_BAD,
};
// The long options every command takes, for getopt_long; getopt_long
// returns COMMAND_HELP_OPTION and COMMAND_VERSION_OPTION for them.
constexpr int COMMAND_HELP_OPTION = 0x100;
constexpr int COMMAND_VERSION_OPTION = 0x101;
struct option;
extern const struct option COMMAND_LONG_OPTIONS[];
// Carries out a verdict other than COMMAND_RUN: the usage text to stdout
// (help) or stderr (bad), or the version line. Returns the exit status.
int finish_command(command_verdict verdict, const char *program, const std::string &usage);

// ---- halt, poweroff, reboot (halt_choice.cpp) -----------------------------------
struct halt_options {
    down_action action = DOWN_HALT;
    bool force = false, only_record = false, skip_record = false, skip_sync = false;
};
// The action of the name the program was started under (halt, poweroff,
// reboot; anything else is halt) and its usage text.
down_action halt_action_of_name(const std::string &name);
std::string halt_usage(const std::string &name);
// Reads the command line into `options` (its action already the name's).
command_verdict parse_halt_arguments(int argc, char **argv, halt_options *options);
enum halt_step {
    HALT_RECORD_ONLY,  // -w: only the shutdown record
    HALT_ASK_INIT,     // an ordinary level: ask pid 1 for level 0 or 6
    HALT_NOW,          // forced, or in level 0 or 6 already: the kernel call
};
halt_step decide_halt(const halt_options &options, char level);
// What halt does at once: in level 0 unforced, halt and poweroff follow
// the choice (`choice`, the HALT_VARIABLE's value) left for the level.
down_action halt_action_now(const halt_options &options, char level, const char *choice);

// ---- shutdown's command line (shutdown_choice.cpp) ------------------------------
extern const char SHUTDOWN_USAGE[];
struct shutdown_arguments {
    down_action action = DOWN_POWER_OFF;
    bool warn_only = false;  // -k
    bool power = false;      // -u
    bool cancel = false;     // -c
    int delay = KILL_DELAY_DEFAULT;
    std::string time;        // the TIME word; empty with -c
    std::string message;     // the words after it, joined by blanks
};
// Reads the options, TIME (not with -c) and the message words; a bad -t is
// reported on stderr and is COMMAND_BAD too, as a missing TIME is.
command_verdict parse_shutdown_arguments(int argc, char **argv, shutdown_arguments *out);

// ---- velmora-down (down_choice.cpp) -------------------------------------------
extern const char DOWN_USAGE[];
// Reads [-f] [-t SECONDS] [poweroff|reboot] into `plan` (its action from
// the word and `choice`, the HALT_VARIABLE's value) and `force`; a bad -t
// is reported on stderr and is COMMAND_BAD too.
command_verdict parse_down_arguments(int argc, char **argv, const char *choice, down_plan *plan, bool *force);
// Whether velmora-down refuses to run: unforced, with a parent other than
// pid 1 (typed by mistake into a shell, it would end that shell's machine).
bool down_refused(bool force, pid_t parent);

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

// ---- Requests to pid 1 (requests.cpp) ------------------------------------------
// Each sends one record over /dev/initctl; 0 when it was written, else 1
// after the client's message on stderr.
int request_level(const char *progname, char level, int delay);
// `assignment` is "NAME=value" (or a bare name, which removes it).
int request_variable(const char *progname, const std::string &assignment);
// "HALT_VARIABLE=HALT" or "=POWEROFF" for the action; "" for a restart,
// which needs no choice.
std::string halt_choice(down_action action);
// Asks pid 1 for the level of `action` with `delay` seconds between TERM
// and KILL; the halt or power-off choice goes first, as a run-time variable
// the level-0 entry sees. 0 when both went out, else 1.
int request_power(const char *progname, down_action action, int delay);

// ---- Power (power.cpp) ------------------------------------------------------------
// Appends the record that history readers show as "shutdown system down"
// (user "shutdown", id "~~", line "~", run-level type) to the wtmp file.
void write_shutdown_record();
// The machine's last act: the record (unless `skip_record`), sync (unless
// `skip_sync`), then the kernel's halt, power-off or restart. Returns only
// when the kernel refused, after saying so on stderr; the result is then 1.
int power_down_now(const char *progname, down_action action, bool skip_record, bool skip_sync);
// A report function of the final step that writes "<progname>: <line>"
// to stderr (one program name per process).
down_report stderr_report(const char *progname);

// ---- The TERM-to-KILL delay (kill_delay.cpp) ------------------------------------
// Reads the seconds of -t: a decimal from 0 to pid 1's KILL_DELAY_MAX.
// Returns 0 with *seconds set, else 1 after "<progname>: -t wants seconds
// from 0 to 300, not <text>" on stderr.
int parse_kill_delay(const char *progname, const char *text, int *seconds);

// ---- Shutdown time and warnings (schedule.cpp) ---------------------------------
// Parses "now", "+M" or "M" (minutes) or "HH:MM" (24-hour clock; the current
// minute means now, a time that has passed today means the same clock time
// tomorrow, across a change of daylight saving time too) relative to `now`
// in the local time zone. Returns 0 and the moment in `when`, or -1 for
// anything else.
int parse_shutdown_time(const std::string &text, time_t now, time_t *when);
// Seconds before the time at which warnings go out: every hour while more
// than an hour is left, then ever closer (30, 15, 10, 5, 3, 2, 1 minutes).
// The first warning goes out at once; `next_warning_after` says how long to
// sleep from `remaining` seconds before the time until the next one (0 at
// the time itself).
int64_t next_warning_after(int64_t remaining);
// Seconds before the time at which /run/nologin is written.
constexpr int64_t NOLOGIN_LEAD_SECONDS = 300;
// "in 5 minutes", "in 1 minute", "in 30 seconds", "now"; minutes are
// rounded to the nearest, so 299 s is "in 5 minutes".
std::string remaining_phrase(int64_t remaining);
// "reboot", "power off", "halt" for the action; "maintenance" never: a
// shutdown always ends in level 0 or 6.
std::string action_phrase(down_action action);
// `text` with every control character but the newline shown as ^X (DEL as
// ^?), so that nothing in it acts on the terminal it reaches.
std::string shown_safely(const std::string &text);
// The warning text shown on terminals (lines ended by "\r\n"); the host
// and the message go through shown_safely.
std::string warning_text(const std::string &host, time_t now, down_action action, int64_t remaining,
                         const std::string &message, bool cancelled);

// ---- The pending shutdown (pending.cpp) ------------------------------------------
// The pid file holds the pending shutdown's pid alone, so that
// `kill $(cat /run/shutdown.pid)` works; the process holds an flock on it
// for its whole life, and only that lock says a shutdown is pending. Its
// plan file tells the others what it will do.
//
// The pid of a pid file's text: a decimal from 2 to `pid_max` with no sign,
// space or leading zero, ended by at most one newline. 0 for anything else.
pid_t parse_pid_text(const std::string &text, long pid_max);
// The kernel's pid_max (the highest pid it hands out).
long kernel_pid_max();

struct pending_plan {
    pid_t pid = 0;           // 0: not known
    time_t when = 0;         // the time it goes down (or, with -k, warns last)
    bool warn_only = false;  // -k
    bool power = false;      // scheduled by a power failure (-u)
};
// One line: "PID WHEN down|warn admin|power".
std::string format_plan(const pending_plan &plan);
// Reads format_plan's line; false (and `plan` untouched) when it is not one.
bool parse_plan(const std::string &text, long pid_max, pending_plan *plan);

enum schedule_verdict {
    SCHEDULE_ALONE,    // nothing pending that matters: go ahead
    SCHEDULE_REPLACE,  // end the pending one, then go ahead
    SCHEDULE_REFUSE,   // the pending one stays; this one is refused
};
// Whether `wanted` (a new shutdown at wanted.when) may go ahead at `now`
// while `pending` (null when none is pending; its pid 0 when its plan is not
// known) waits. A warning at once waits for nothing and goes ahead; a
// shutdown at once or one of a power failure replaces a pending one that
// would go down later (a warning only never goes down); anything else is
// refused while one is pending.
schedule_verdict decide_schedule(const pending_plan *pending, const pending_plan &wanted, time_t now);
// Whether a cancel may end the pending shutdown: always, but with
// `power_only` (the power-restored line) only one a power failure scheduled.
bool may_cancel(const pending_plan &pending, bool power_only);

// ---- The pending shutdown's files (pending_file.cpp) -------------------------------
// What a name pointed to when it was written or opened.
struct file_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;
};
file_identity identity_of(int fd);
// Removes `path` only while it still names the file of `id`, so that a file
// someone else put there since stays.
void unlink_if_same(const char *path, const file_identity &id);
// Removes the pid and plan files while the pid file is still `pid_file`.
void remove_pending_files(const file_identity &pid_file);
// Writes `content` (mode 0600) under a name of this process's own and
// renames it to `path`, so that a reader sees the whole file or none. With
// `held`, the file keeps an exclusive flock, taken before it gets its name,
// and stays open in *held. Returns 0, or -1 with errno.
int write_by_rename(const char *path, const std::string &content, int *held);
// The lock that makes looking at the pending shutdown and taking its place
// one step, held for moments only (at most the wait for a replaced one's
// end). Returns the descriptor, or -1 after a message when /run cannot hold
// it (not mounted, read-only): nothing can be pending there then, and a
// shutdown at once must still work, so the caller goes on without it.
int hold_schedule_lock();
// Closes a lock of hold_schedule_lock (nothing for -1) and sets it to -1.
void let_go(int *lock);

struct pending_shutdown {
    int fd = -1;        // its pid file, open to see the lock go
    pid_t pid = 0;      // 0 when the file holds no valid pid
    pending_plan plan;  // plan.pid 0 when the plan file does not match
};
// Under the schedule lock: the pending shutdown, proven alive by the lock on
// its pid file (a root-owned regular file). False when there is none: no
// file, or one that nobody holds, left by a shutdown that is gone, whatever
// it names.
bool find_pending(pending_shutdown *found);
void forget_pending(pending_shutdown *pending);
// Ends the pending shutdown with TERM, only while its pid file is still
// locked, and waits up to 5 s for the lock to go; removes what it left.
// Returns 0, or 1 after a message on stderr.
int end_pending(pending_shutdown *pending);

// ---- Terminals (terminals.cpp) -------------------------------------------------
// Whether a utmp line names a terminal warnings may go to: a plain name
// under /dev ("tty1", "ttyS0", "console") or "pts/N"; never an absolute
// path, a climb out of /dev or any other name holding '/'.
bool warnable_line(const std::string &line);
// The warnable lines of the USER_PROCESS slots of the utmp file, each once.
std::vector<std::string> logged_in_lines(const std::string &utmp_path);
// Writes `text` to /dev/<line> of every logged-in slot that isatty() says
// is a terminal, without blocking on a stuck one and without following a
// symbolic link. Returns the number of terminals reached.
int warn_terminals(const std::string &utmp_path, const std::string &text);

