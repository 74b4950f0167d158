// The base of the supervisor: the service entry record, its flags and action
// codes, the live lists and the process-wide state every part of the
// supervisor shares. Everything here is plain data over plain C arrays;
// the supervisor's own records are allocated only through alloc_or_wait
// (the C library's stdio and syslog buffers are the exceptions that
// doc/DESIGN.md names). This header includes nothing of the project.
//
// What the signal handlers write (core/signals.cpp), and nothing else:
//   record_signal   the signal's bit of pending_signals (ALRM HUP INT PWR
//                   WINCH USR1 in pid 1, ALRM in the client)
//   reap_children   the SIGCHLD bit of pending_signals; for the live entry
//                   whose running pid it reaped, and that entry's staged twin,
//                   exit_status and the ENTRY_EXITED flag. It reads
//                   entry_list, each entry's pid, flags and replacement.
//   on_stop, on_continue, on_segv   only their own file's statics.
// Those fields are touched only through the atomic_ref functions at the end
// of this header. SIGCHLD is held back while the lists are swapped and freed
// (install_staged_list in table/loader.cpp) and from before fork until the
// child's pid is stored (spawn_entry), so the handler never walks a freed
// entry nor misses a pid; pid is otherwise written (the level reset, the
// loader's carry-over to a twin) by one aligned store on an entry the
// handler passes over, since it is not running or not in entry_list. re_exec and log_event's
// system-log exchange hold every signal back. Entries the handler cannot
// reach yet (a staged entry before its live twin points at it, the entries
// read_state builds before any handler is installed) are written plainly.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include "protocol/request.h"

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
int non_boot_process_running();
// A run-level character folded to upper case ('s' to 'S', 'a' to 'A').
inline int fold_level(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

extern service_entry emergency_entry;   // "~~:S:once:/sbin/sulogin", never listed
extern service_entry *entry_list;       // the live list
extern service_entry *staged_list;      // the list a load is building, else null

// Global supervisor state. Level characters are char codes.
extern char run_level;          // '#' sysinit stage, '*' boot stage, else a level
extern char this_level;         // RUNLEVEL of children
extern char prev_level;         // PREVLEVEL of children, 'N' for none
// Bit n set: signal n arrived and its deferred work has not run. A plain
// word reached only through the signal_* and *_pending_signals functions
// below, which change it by indivisible read-modify-writes so that no
// handler's bit is lost.
extern uint32_t pending_signals;
extern int wtmp_boot_written;   // 0: the wtmp file is owed a boot record
extern int utmp_boot_written;   // 0: the utmp file is owed a boot record
extern int kill_delay;          // seconds between TERM and KILL, 0..KILL_DELAY_MAX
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

// A delay from the FIFO, the client or a state stream is brought into
// 0..KILL_DELAY_MAX (protocol/request.h) before it is used: a larger one
// would hold the supervisor inside the loader that long, and a negative
// one means no wait, as 0 does.
inline int bounded_kill_delay(long long seconds) {
    return seconds < 0 ? 0 : seconds > KILL_DELAY_MAX ? KILL_DELAY_MAX : (int)seconds;
}

// Puts the variables above back to their values at program start, freeing
// the owned strings (console_override, extra_env), for programs and tests
// that run the supervisor's code more than once in one process. The lists
// and console_device, which console_select chooses, are left alone.
void reset_process_state();
// Frees every entry of *list and sets *list to null.
void free_entries(service_entry **list);

// ---- What the signal handlers share with the main loop ---------------------
// Every access to a field a handler writes goes through std::atomic_ref on the
// plain field, so the record keeps its plain layout and a handler that lands
// between two instructions of the loop sees, and leaves, whole values.
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free,
              "the handlers' words must be lock-free to be touched from a handler");
static_assert(std::atomic_ref<int32_t>::is_always_lock_free,
              "the handlers' words must be lock-free to be touched from a handler");

inline void signal_mark(int signo) { std::atomic_ref<uint32_t>(pending_signals).fetch_or(1u << signo); }
inline void signal_clear(int signo) { std::atomic_ref<uint32_t>(pending_signals).fetch_and(~(1u << signo)); }
inline int signal_is_pending(int signo) {
    return (std::atomic_ref<uint32_t>(pending_signals).load() >> signo) & 1u;
}
// The whole word: the loop's "is anything pending" tests and the state stream.
inline uint32_t load_pending_signals() { return std::atomic_ref<uint32_t>(pending_signals).load(); }
inline void store_pending_signals(uint32_t bits) { std::atomic_ref<uint32_t>(pending_signals).store(bits); }

// An entry's flags, for entries whose ENTRY_EXITED bit the SIGCHLD handler
// may set at any moment.
inline uint32_t entry_flags(const service_entry *e) {
    return std::atomic_ref<uint32_t>(const_cast<service_entry *>(e)->flags).load();
}
inline void entry_store_flags(service_entry *e, uint32_t flags) {
    std::atomic_ref<uint32_t>(e->flags).store(flags);
}
inline void entry_set_flags(service_entry *e, uint32_t bits) {
    std::atomic_ref<uint32_t>(e->flags).fetch_or(bits);
}
inline void entry_clear_flags(service_entry *e, uint32_t bits) {
    std::atomic_ref<uint32_t>(e->flags).fetch_and(~bits);
}
// The raw waitpid status the SIGCHLD handler stores with ENTRY_EXITED.
inline int32_t entry_exit_status(const service_entry *e) {
    return std::atomic_ref<int32_t>(const_cast<service_entry *>(e)->exit_status).load();
}
inline void entry_store_exit_status(service_entry *e, int32_t status) {
    std::atomic_ref<int32_t>(e->exit_status).store(status);
}
