// The admin tool: a program of its own beside pid 1 that reads what pid 1
// reads and writes (the table, the login accounting files, the system log)
// and tells an administrator what they mean. It never talks to pid 1 and
// changes nothing, but for run-unit (which starts one systemd unit's
// service), keep-unit (which keeps one running for its init script),
// units --install (which writes those scripts) and early-log (which holds
// the log's socket while no logger does). It is not pid 1 either, so std strings and
// containers are used freely here; the table is read by the supervisor's
// own loader so that `velmora check` reports lines exactly as pid 1 does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/accounting.h"

// Exit statuses of the subcommands.
enum {
    ADMIN_OK = 0,
    ADMIN_REJECTED = 1,     // check: a table line was rejected; boot: no boot found; units: a script not written
    ADMIN_UNREADABLE = 2,   // a file that the command needs cannot be read; usage
    ADMIN_NOT_RUNNING = 3,  // status: a respawn entry of the level is not running
    ADMIN_SCRIPT_PROBLEM = 4,  // check: every table line accepted, an init script has a problem
};

// Default paths; every one can be replaced on the command line.
constexpr char ADMIN_INITTAB_PATH[] = "/etc/inittab";

// ---- Files (files.cpp) --------------------------------------------------------------
// Every file the tool reads is opened without waiting and taken only when it
// is a regular file: a FIFO or a device at a path (/dev/zero, a named pipe)
// counts as a file that cannot be read, so no path holds the tool.
// A read-only descriptor of `path`, or -1 (errno EINVAL when it is there but
// not a regular file).
int open_regular_file(const std::string &path);
bool is_regular_file(const std::string &path);
// Reads a whole file; 0, or -1 when it cannot be opened or read.
int read_whole_file(const std::string &path, std::string *content);
// Gives each line of a file (without its line feed) to `take`, read
// piecewise: at most `longest` bytes of a line are kept, the rest of an
// overlong line is dropped. 0, or -1 when it cannot be opened or read.
int for_each_line(const std::string &path, size_t longest, const std::function<void(const std::string &)> &take);

// ---- The table as pid 1 sees it (check.cpp) ----------------------------------
struct table_entry {
    std::string id, levels, action, command;   // levels as the loader stored them
    int action_code = 0;
    bool fallback = false;     // the single-user line the loader added itself
};

struct table_report {
    bool readable = false;               // the file could be opened
    std::vector<std::string> messages;   // what pid 1 would log, in order
    std::vector<table_entry> entries;    // the live-list order
};

// Runs the supervisor's loader on `path` with its messages captured.
table_report read_table_report(const std::string &path);

// What a level (a run level, '#' or '*') starts, by the start policy's
// action classes: entries whose levels contain it, in list order, and of
// those the ones pid 1 waits for before it looks further. Event entries
// (power, ctrl-alt-del, keyboard request) start only on their event and are
// not listed. For a demand letter (A, B, C) the entries whose levels hold
// the letter in either case.
struct level_plan {
    char level = 0;
    std::vector<std::string> starts;   // ids
    std::vector<std::string> waits;    // ids, a subset of starts
};
level_plan plan_for_level(const std::vector<table_entry> &entries, char level);

// The level pid 1 enters after the boot stage by the initdefault entry
// (highest character of its levels, folded): one of "0123456789S", or 0 when
// it would ask on the console.
char table_default_level(const std::vector<table_entry> &entries);

// The whole report of `velmora check` and its exit status.
std::string format_check(const table_report &report);
int check_status(const table_report &report);

// ---- Status (status.cpp) -----------------------------------------------------------
enum entry_state_code {
    ENTRY_STATE_RUNNING,       // a process slot in utmp whose process is alive
    ENTRY_STATE_ENDED,         // a slot, but the process has ended
    ENTRY_STATE_NEVER,         // no slot for its id
    ENTRY_STATE_UNTRACKED,     // a "+" command: pid 1 writes no records for it
};

struct entry_status {
    table_entry entry;
    entry_state_code state = ENTRY_STATE_NEVER;
    int pid = 0;                      // of the slot, when there is one
    int throttled = 0;                // "respawning too fast" lines in the log
    std::string last_throttle;        // the last such line
};

struct status_report {
    char level = 0;            // 0 when utmp holds no run-level record
    char previous = 0;         // 'N' for none
    bool log_read = false;     // the system log could be read
    std::string log_path;
    std::vector<entry_status> entries;
};

// Builds the report from the table, the utmp records and the system log
// text (empty when unreadable). `alive` says whether a pid still runs.
status_report build_status(const std::vector<table_entry> &entries,
                           const std::vector<account_record> &utmp, const std::string &log_text,
                           bool log_read, bool (*alive)(int pid));
// Counts one line of the system log against the entries of `report`: each
// entry whose throttle message it holds gets one more and the line as its
// last. build_status feeds `log_text` through it line by line; run_status
// streams the log file through it.
void count_throttle_line(status_report *report, const std::string &line);
std::string format_status_text(const status_report &report);
// `more`: further members of the object, already formatted ("name":value).
std::string format_status_json(const status_report &report, const std::string &more = "");
// `text` as a JSON string: quotes and backslashes escaped, control
// characters as \u00XX.
std::string json_string(const std::string &text);
// ADMIN_OK when every respawn-class entry of the current level runs,
// ADMIN_NOT_RUNNING otherwise (also when the level is unknown).
int status_exit_code(const status_report &report);
// The exact message pid 1 logs when it throttles entry `id`, up to the
// number of minutes.
std::string throttle_message_prefix(const std::string &id);

// ---- Boot timeline (boot_timeline.cpp) -------------------------------------------
// A machine without a battery-backed clock boots in 1970 until something in
// the boot sets the clock; a boot's records then mix such times with real
// ones. When they mix, a record stamped before this (2000-01-01 UTC) was
// written before the clock was set: its time says nothing, and it is shown
// as not known instead of as an offset of decades. When every record of a
// boot is that early, they are all on the same unset clock and their
// offsets from each other still hold.
constexpr int64_t ADMIN_CLOCK_SET_EPOCH = 946684800;

struct boot_step {
    std::string id, action, command;
    char stage = 0;            // '#' sysinit, '*' boot and bootwait
    int pid = 0;
    int64_t start_us = 0;      // from the timeline's origin
    int64_t end_us = -1;       // -1 while no DEAD_PROCESS record was found
    bool start_unset = false;  // start record stamped before the clock was set
    bool end_unset = false;    // end record likewise (end_us is then 0)
};

// An init script that velmora-rc ran, from its state file.
struct rc_step {
    std::string name, action, state;   // the state file's words
    std::string exit;                  // "exit N", "signal N" or ""
    std::vector<std::string> waited;   // the one that ended last first
    int64_t start_us = 0;              // from the timeline's origin
    int64_t end_us = -1;               // -1 while it runs
    bool start_unset = false, end_unset = false;   // stamped before the clock was set
};

struct boot_timeline {
    bool found = false;        // a boot record is there
    int64_t origin_epoch_us = 0;   // the first record of the boot
    int64_t boot_record_us = 0;    // from the origin
    int64_t level_us = -1;         // entering of the default level, -1 if not yet
    char level = 0, previous = 0;
    bool boot_record_unset = false;    // stamped before the clock was set
    bool level_unset = false;          // likewise
    int unset_records = 0;             // records of the boot stamped so
    std::vector<boot_step> steps;  // longest first; unfinished ones first of all
    // The init scripts of the runner's state file, in the order they
    // started (add_rc_steps); rc_level is "" when there was no file.
    std::string rc_level;
    std::vector<rc_step> rc_steps;
};

// The last boot in `wtmp`: its boot record, the sysinit records before it
// and the boot and bootwait records after it, up to the run-level record
// that entered the default level. With `entries` (the table), only the ids
// of sysinit, boot and bootwait entries count and each step gets its action
// and command; without (null), every process record of that stretch counts.
boot_timeline build_boot_timeline(const std::vector<account_record> &wtmp,
                                  const std::vector<table_entry> *entries);
std::string format_boot_timeline(const boot_timeline &timeline);

// ---- Boot chart (svg_chart.cpp) ---------------------------------------------------
// A self-contained SVG document: one bar per step on a time axis, coloured by
// action, with marks for the boot record and the entering of the level. The
// axis spans the known times only and carries about ten ticks whatever its
// length; a bar whose start or end is not known is drawn faded to the axis'
// edge. Labels are cut on character boundaries and any byte that is not
// UTF-8 is shown as U+FFFD, so the document is always well-formed.
std::string boot_chart_svg(const boot_timeline &timeline);
// Bar colours by action, as "#rrggbb".
constexpr char ADMIN_COLOUR_SYSINIT[] = "#c0392b";
constexpr char ADMIN_COLOUR_BOOTWAIT[] = "#1f6fb2";
constexpr char ADMIN_COLOUR_BOOT[] = "#239b56";
// Init scripts: ended well, ended badly (failed, timed out), not run.
constexpr char ADMIN_COLOUR_RC[] = "#117a8b";
constexpr char ADMIN_COLOUR_RC_FAILED[] = "#e67e22";
constexpr char ADMIN_COLOUR_RC_SKIPPED[] = "#95a5a6";

// ---- Commands (main.cpp dispatches; each file parses its own options) ------------
// `args` are the words after the subcommand. Output goes to `out` and
// `err`; the result is the exit status.
int run_check(const std::vector<std::string> &args, std::string *out, std::string *err);
int run_status(const std::vector<std::string> &args, std::string *out, std::string *err);
int run_boot(const std::vector<std::string> &args, std::string *out, std::string *err);
// The whole command line; prints usage for anything it does not know.
int admin_main(int argc, char **argv);

// ---- The system log's socket while no logger holds it (early_log.cpp) ---------------
// `velmora early-log`: when no logger listens on /dev/log, binds it and
// leaves a process in the background that keeps each message sent there in
// a spool (/var/lib/velmora/log-spool, else /run/velmora/log-spool) until
// a logger binds its own socket at the path, then sends it every message
// kept, in order, and ends. When a logger listens already, it only hands
// it what a spool holds. ADMIN_OK, or ADMIN_REJECTED with `err` saying why.
int run_early_log(const std::vector<std::string> &args, std::string *err);
// Closes every descriptor from 3 up but `keep` (-1 for none) and
// `keep_too`: a process left in the background holds nothing of its
// caller's (an init-script runner's lock or pipes).
void close_inherited(int keep, int keep_too = -1);
// One message as the spool holds it: its length, ':', the bytes, a line feed.
std::string spooled_record(const std::string &message);
// The message of the record at `*at` of `spool`, `*at` moved past it;
// false at the end or at a record cut short (a spool written up to a crash).
bool next_spooled_message(const std::string &spool, size_t *at, std::string *message);
