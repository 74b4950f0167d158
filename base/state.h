// The base of the supervisor: the service entry record, its flags and action
// codes, the live lists and the process-wide state every part of the
// supervisor shares. Everything here is plain data over plain C arrays;
// nothing in the supervisor allocates except through alloc_or_wait. This
// header includes nothing of the project.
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
