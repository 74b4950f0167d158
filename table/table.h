// The service table: one record per accepted line of /etc/inittab, the live
// list they form, and the process-wide state every part of the supervisor
// shares. Everything here is plain data over plain C arrays; nothing in the
// supervisor allocates except through alloc_or_wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------
// Action codes and their start classes. Bit n of a class mask stands for
// action code n; start_entry picks its rule by testing these masks.
//
//   code  keyword        name               start class
//   ----  -------------  -----------------  -----------
//    1    respawn        ACT_RESPAWN        respawn
//    2    wait           ACT_WAIT           wait
//    3    once           ACT_ONCE           once
//    4    boot           ACT_BOOT           once
//    5    bootwait       ACT_BOOTWAIT       wait
//    6    powerfail      ACT_POWERFAIL      once
//   14    powerfailnow   ACT_POWERFAILNOW   wait
//    7    powerwait      ACT_POWERWAIT      wait
//    8    powerokwait    ACT_POWEROKWAIT    wait
//    9    ctrlaltdel     ACT_CTRLALTDEL     wait
//   10    off            ACT_OFF            never started
//   11    ondemand       ACT_ONDEMAND       respawn
//   12    initdefault    ACT_INITDEFAULT    never started
//   13    sysinit        ACT_SYSINIT        wait
//   15    kbrequest      ACT_KBREQUEST      once
// ---------------------------------------------------------------------------
enum {
    ACT_RESPAWN = 1,
    ACT_WAIT = 2,
    ACT_ONCE = 3,
    ACT_BOOT = 4,
    ACT_BOOTWAIT = 5,
    ACT_POWERFAIL = 6,
    ACT_POWERWAIT = 7,
    ACT_POWEROKWAIT = 8,
    ACT_CTRLALTDEL = 9,
    ACT_OFF = 10,
    ACT_ONDEMAND = 11,
    ACT_INITDEFAULT = 12,
    ACT_SYSINIT = 13,
    ACT_POWERFAILNOW = 14,
    ACT_KBREQUEST = 15,
};

constexpr uint32_t WAIT_CLASS = 0x63a4;     // wait bootwait powerwait powerokwait ctrlaltdel sysinit powerfailnow
constexpr uint32_t ONCE_CLASS = 0x8058;     // once boot powerfail kbrequest
constexpr uint32_t RESPAWN_CLASS = 0x802;   // respawn ondemand

// Entry flags. Bit 0 is never used.
enum : uint32_t {
    ENTRY_RUNNING = 0x02,
    ENTRY_KILL = 0x04,
    ENTRY_DEMAND = 0x08,
    ENTRY_FAILING = 0x10,
    ENTRY_WAITING = 0x20,
    ENTRY_EXITED = 0x40,
    ENTRY_DONE = 0x80,
};

constexpr int RESPAWN_WINDOW = 120;   // seconds of one respawn-rate window
constexpr int RESPAWN_LIMIT = 10;     // launches allowed in one window
constexpr int RESPAWN_PAUSE = 300;    // seconds a throttled entry stays disabled
constexpr int EXTRA_ENV_SLOTS = 16;   // run-time INIT_ variables
constexpr int ID_SIZE = 8;
constexpr int LEVELS_SIZE = 12;
constexpr int COMMAND_SIZE = 128;

struct service_entry {
    uint32_t flags;
    int32_t exit_status;        // raw waitpid status of the last reaped process
    int32_t pid;                // -1 during a refused launch, 0 after a level reset
    time_t window_start;        // start of the respawn-rate window, 0 if none
    int32_t respawn_count;      // launches in the window after the first
    char id[ID_SIZE];
    char levels[LEVELS_SIZE];
    int32_t action;
    char command[COMMAND_SIZE];
    service_entry *replacement; // staged twin, only while load_table runs
    service_entry *next;
};

// Name/code vocabulary, ended by a null name.
struct name_code {
    const char *name;
    int code;
};
extern const name_code action_names[];

// Keyword to action code (0 when unknown); `ignore_case` for the table loader.
int action_code(const char *keyword, int ignore_case);
// Action code to keyword; null when no row carries the code.
const char *action_keyword(int code);
// True for the actions that only run after their event (power, ctrl-alt-del,
// keyboard request); the loader marks them done until the event comes.
int is_event_action(int code);
// Power and ctrl-alt-del actions: the event actions without kbrequest.
int is_power_action(int code);
// True when `level` is one of the characters of `levels` (never for NUL).
int level_listed(const char *levels, char level);
// True while some entry has a process running whose action is not boot:
// boot processes run alongside everything else and hold nothing back.
int non_boot_process_running(void);
// A run-level character folded to upper case ('s' to 'S', 'a' to 'A').
inline int fold_level(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

extern service_entry emergency_entry;   // "~~:S:once:/sbin/sulogin", never listed
extern service_entry *entry_list;       // the live list
extern service_entry *staged_list;      // the list a load is building, else null

// Global supervisor state. Level characters are char codes.
extern char run_level;          // '#' sysinit stage, '*' boot stage, else a level
extern char this_level;         // RUNLEVEL of children
extern char prev_level;         // PREVLEVEL of children, 'N' for none
// Bit n set: signal n arrived and its deferred work has not run. Changed
// only by indivisible read-modify-writes so that no handler's bit is lost.
extern std::atomic<uint32_t> pending_signals;
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "pending_signals must be usable from signal handlers");
extern int wtmp_boot_written;   // 0: the wtmp file is owed a boot record
extern int utmp_boot_written;   // 0: the utmp file is owed a boot record
extern int kill_delay;          // seconds between TERM and KILL
extern int boot_done;           // the boot stage has ended
extern int control_fd;          // the control FIFO, -1 while closed
extern char *exec_path;         // program re-executed by re_exec
extern int cmdline_level;       // level from the kernel command line, or 0
extern int emergency_requested;
extern int quiet_boot;
extern int reload_mode;         // started by a re-exec
extern char *console_device;    // console in use (never owns its text)
extern char *console_override;  // console set over the control channel (owned)
extern char *extra_env[EXTRA_ENV_SLOTS];

inline void signal_mark(int signo) { pending_signals.fetch_or(1u << signo); }
inline void signal_clear(int signo) { pending_signals.fetch_and(~(1u << signo)); }
inline int signal_is_pending(int signo) { return (pending_signals.load() >> signo) & 1u; }

// Atomic changes of an entry's flags, for entries whose ENTRY_EXITED bit the
// SIGCHLD handler may set at any moment.
inline void entry_set_flags(service_entry *e, uint32_t bits) {
    __atomic_fetch_or(&e->flags, bits, __ATOMIC_SEQ_CST);
}
inline void entry_clear_flags(service_entry *e, uint32_t bits) {
    __atomic_fetch_and(&e->flags, ~bits, __ATOMIC_SEQ_CST);
}

// ---- Configuration table loader -------------------------------------------
// Reads /etc/inittab into a new list, carries the state of unchanged entries
// over, stops (TERM, wait up to kill_delay seconds, KILL) what the table or
// the current run level no longer wants, then makes the new list live.
// An entry to be stopped whose pid is 1 or less names no process group of
// its own: it gets no signal, is not waited for, and is dropped. A table
// that fails to read part way while entries are live changes nothing.
void load_table(void);
// The reading half of load_table: appends every accepted line of `path` to
// staged_list (power and ctrl-alt-del entries first), links live entries of
// the same id to their replacements, logs each rejected line as
// "<path>[<line>]: ..." and adds the single-user fallback line when no entry
// serves level S. Returns 0, 1 when it added that fallback line, or -1 when
// the file could not be opened (then "No inittab file found" is logged and
// only the fallback line is staged) or is not a regular file ("%s is not a
// regular file", likewise). A read error is logged as "error reading %s:
// %s"; while entry_list holds entries it stages nothing, leaves the live
// entries unlinked and returns TABLE_READ_FAILED, so that load_table keeps
// the running list and stops nothing.
// The caller sets staged_list to null first. Other programs that share the
// loader (the admin tool) call it to see a table exactly as pid 1 does.
int read_table_file(const char *path);
constexpr int TABLE_READ_FAILED = -2;

// ---- Process launcher ----------------------------------------------------
// Starts the entry's command. Stores the child's pid in *pid_slot and
// returns it; returns -1 (slot -1) when the respawn-rate limit refuses.
int spawn_entry(service_entry *entry, int *pid_slot);

// Builds the argument vector for `text` (the command without its '+') into
// `argv` (room for 16 pointers) using `buffer` (136 bytes) for the words.
// Returns the number of arguments. Exposed for tests of the word split.
int build_argv(const service_entry *entry, const char *text, char **argv, char *buffer);

// ---- Start policy ----------------------------------------------------------
// One walk of entry_list: starts what the current run level wants, stops at
// an entry the supervisor waits for, resets entries outside the level.
void start_pass(void);
void start_entry(service_entry *entry);

// ---- Child environment -----------------------------------------------------
// Heap copy through alloc_or_wait; never null.
char *dup_string(const char *text);
// Frees every string of a null-terminated array, then the array.
void free_env(char **env);
// The supervisor's environment, the INIT_ variables and, when `with_levels`
// is non-zero, RUNLEVEL, PREVLEVEL, CONSOLE and INIT_VERSION.
char **build_child_env(int with_levels);
// Applies the NAME=value assignments and NAME removals of a request's data.
void set_extra_env(const char *data, int size);
