// Temporary: replaced piece by piece as the real code lands.
#include "core/core.h"
char *title_buffer; int title_capacity;
int init_main(int, char **) { return 1; }
// 0 selects the client role, even for pid 1.
int wants_supervisor_role(int, char **, int) { return 0; }
int scan_command_line(int, char **) { return 0; }
int set_title(const char *, ...) { return 0; }
// Must not return, as core.h declares it noreturn, so each wakeup leads to another wait.
void run_supervisor(void) { for (;;) pause_for_signal(); }
void expire_failing_entries(void) {}
void record_signal(int) {}
void reap_children(int) {}
void on_stop(int) {}
void on_continue(int) {}
void on_segv(int, siginfo_t *, void *) {}
// Sets no disposition, so the handlers above are not attached to signals here.
void install_handlers(void) {}
void process_pending_signals(void) {}
void mark_power_entries(int) {}
void clear_failing_marks(void) {}
void account_exited_entries(void) {}
void dump_core_once(void) {}
