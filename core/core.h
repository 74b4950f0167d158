// The supervisor core: program entry and start modes, the boot sequence and
// main loop, the signal handlers and the deferred work they record.
#pragma once

#include <csignal>
#include <cstddef>

// ---- Program entry -----------------------------------------------------------
// Chooses the role (supervisor for "-i"/"--init" or pid 1, else client),
// refuses anyone but the superuser, and runs the chosen role.
int init_main(int argc, char **argv);

// Non-zero when argv[1] asks for the supervisor role whatever the pid, or
// when the pid is 1; always 0 when argv[0]'s base name is "telinit".
int wants_supervisor_role(int argc, char **argv, int pid);

// Reads the kernel command-line words (fresh start only): sets
// cmdline_level, emergency_requested, quiet_boot, AUTOBOOT=YES, and returns
// the number of argument-text bytes the process title may overwrite.
int scan_command_line(int argc, char **argv);

extern char *title_buffer;      // start of the argument text
extern int title_capacity;      // bytes of argument text the title may use

// Formats the process title (cut at 255 characters) over the argument text,
// never past title_capacity; writes nothing when the capacity is 2 or less.
int set_title(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Boot and main loop ----------------------------------------------------------
// Fresh boot or reload preparation, then the main loop; never returns.
[[noreturn]] void run_supervisor(void);
// Re-enables throttled entries whose pause has passed and arms the alarm
// for the latest pending one.
void expire_failing_entries(void);
// Sleeps whole seconds, resuming after interruptions.
void sleep_seconds(int seconds);
// Zero-filled heap memory that never fails: logs "out of memory" and
// retries every 5 seconds.
void *alloc_or_wait(size_t size);

// The loop's only sleeps. Both test pending_signals with the caught signals
// held back and then lift them and sleep in one indivisible step (pselect,
// sigsuspend), so a signal that arrives after the test still ends the wait.
// wait_for_input waits up to `seconds` for `fd` to become readable: 1
// readable, 0 time out, -1 a signal (already pending or arriving), -2 any
// other failure of the wait.
int wait_for_input(int fd, int seconds);
// Waits until a caught signal arrives (at once if one is pending).
void pause_for_signal(void);

// ---- Signals and deferred work -----------------------------------------------------
void record_signal(int signo);
void reap_children(int signo);
void on_stop(int signo);
void on_continue(int signo);
void on_segv(int signo, siginfo_t *info, void *context);
// Installs `handler` for `signo` with an empty mask (only the signal itself
// is held back while it runs) and `flags`; failures are ignored.
void set_disposition(int signo, void (*handler)(int), int flags);
// The supervisor's handlers, in their fixed order (boot and reload alike).
void install_handlers(void);

// Does the work of the recorded signals in a fixed order: power, ctrl-alt-del,
// keyboard request, alarm, child exits, hang-up, FIFO reopen.
void process_pending_signals(void);
// Re-arms the power entries that a power status character selects:
// 'O' powerokwait, 'L' powerfailnow, anything else powerfail and powerwait.
void mark_power_entries(int status);
// Clears ENTRY_FAILING and the respawn window of every live entry.
void clear_failing_marks(void);
// The accounting and flag work for every entry whose exit was reaped.
void account_exited_entries(void);
void dump_core_once(void);
