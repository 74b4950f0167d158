// The signal handlers and the deferred work they record for the main loop.
#pragma once

#include <csignal>

// ---- Signals and deferred work -----------------------------------------------------
void record_signal(int signo);
// The SIGCHLD handler: reaps every ended child, marks the entries whose
// process it was, and pauses between costly reaps (reap_pause_ns).
void reap_children(int signo);

// A reap slower than this walked a long list of live children.
constexpr long long SLOW_REAP_NS = 40000;
// The pause after two such reaps in a row is this many times the shorter
// one, at most REAP_PAUSE_MAX_NS, and all pauses of one run of reaps at
// most REAP_PAUSE_BUDGET_NS.
constexpr long long REAP_PAUSE_FACTOR = 64;
constexpr long long REAP_PAUSE_MAX_NS = 20000000;
constexpr long long REAP_PAUSE_BUDGET_NS = 2000000000;
// The pause before the next reap of a run, after one that took `reap_ns`,
// the one before it `previous_ns` (negative for the first of the run), and
// `paused_ns` spent pausing so far in the run: none unless both reaps were
// slow, none once the budget is spent.
long long reap_pause_ns(long long reap_ns, long long previous_ns, long long paused_ns);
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
