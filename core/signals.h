// The signal handlers and the deferred work they record for the main loop.
#pragma once

#include <csignal>

// ---- Signals and deferred work -----------------------------------------------------
void record_signal(int signo);
void reap_children(int signo);
void on_stop(int signo);
void on_continue(int signo);
void on_segv(int signo, siginfo_t *info, void *context);
// The supervisor's handlers, in their fixed order (boot and reload alike).
void install_handlers();

// Does the work of the recorded signals in a fixed order: power, ctrl-alt-del,
// keyboard request, alarm, child exits, hang-up, FIFO reopen.
void process_pending_signals();
// Re-arms the power entries that a power status character selects:
// 'O' powerokwait, 'L' powerfailnow, anything else powerfail and powerwait.
void mark_power_entries(int status);
// Clears ENTRY_FAILING and the respawn window of every live entry.
void clear_failing_marks();
// The accounting and flag work for every entry whose exit was reaped.
void account_exited_entries();
void dump_core_once();
