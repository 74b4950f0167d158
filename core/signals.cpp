// Signal handlers and the deferred work they record. Handlers only set bits
// and entry marks; the main loop does the work in a fixed order.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#include <utmp.h>

#include "base/files.h"
#include "base/helpers.h"
#include "core/signals.h"
#include "system/system.h"
#include "table/table.h"

static const char POWER_STATUS_PATH[] = "/etc/powerstatus";

static volatile sig_atomic_t continue_received = 0;
static volatile sig_atomic_t core_dump_done = 0;

void record_signal(int signo) {
    if (signo > 0 && signo < 32) signal_mark(signo);
}

void reap_children(int) {
    int saved = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        for (service_entry *e = entry_list; e; e = e->next) {
            if (e->pid != pid || !(entry_flags(e) & ENTRY_RUNNING)) continue;
            signal_mark(SIGCHLD);
            entry_store_exit_status(e, status);
            entry_set_flags(e, ENTRY_EXITED);
            if (e->replacement) {
                entry_store_exit_status(e->replacement, status);
                entry_set_flags(e->replacement, ENTRY_EXITED);
            }
            break;
        }
        // A pid that matches no entry (an orphan, the core-dump child) is
        // collected and forgotten.
    }
    errno = saved;
}

void on_stop(int) {
    int saved = errno;
    sigset_t hold, old;
    sigemptyset(&hold);
    sigaddset(&hold, SIGCONT);
    // Testing the flag with SIGCONT held and letting it in only inside
    // sigsuspend means a SIGCONT between the test and the wait is not lost.
    sigprocmask(SIG_BLOCK, &hold, &old);
    continue_received = 0;
    sigset_t wait_mask = old;
    sigdelset(&wait_mask, SIGCONT);
    sigaddset(&wait_mask, SIGTSTP);
    while (!continue_received) sigsuspend(&wait_mask);
    continue_received = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
}

void on_continue(int) { continue_received = 1; }

// The supervisor's own code lies between these linker-provided symbols.
extern "C" char __executable_start[];
extern "C" char etext[];

void on_segv(int, siginfo_t *, void *context) {
    int saved = errno;
    void *address = nullptr;
#if defined(__x86_64__)
    address = reinterpret_cast<void *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    address = reinterpret_cast<void *>(static_cast<ucontext_t *>(context)->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    address = reinterpret_cast<void *>(static_cast<ucontext_t *>(context)->uc_mcontext.pc);
#else
    (void)context;
#endif
    uintptr_t at = reinterpret_cast<uintptr_t>(address);
    int own_code = at >= reinterpret_cast<uintptr_t>(__executable_start) &&
                   at < reinterpret_cast<uintptr_t>(etext);
    log_event(LOG_TO_BOTH, "PANIC: segmentation violation at %p%s! sleeping for 30 seconds.", address,
              own_code ? " (code)" : "");
    dump_core_once();
    sleep_seconds(30);
    errno = saved;
}

void dump_core_once() {
    if (core_dump_done) return;
    core_dump_done = 1;
    if (fork() != 0) return;
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (chdir("/") != 0) {
        // The core file goes wherever the child stands.
    }
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGSEGV, &dfl, nullptr);
    raise(SIGSEGV);
    sigdelset(&all, SIGSEGV);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    sleep_seconds(5);
    _exit(0);
}

void install_handlers() {
    set_disposition(SIGALRM, record_signal, 0);
    set_disposition(SIGHUP, record_signal, 0);
    set_disposition(SIGINT, record_signal, 0);
    set_disposition(SIGCHLD, reap_children, SA_RESTART);
    set_disposition(SIGPWR, record_signal, 0);
    set_disposition(SIGWINCH, record_signal, 0);
    set_disposition(SIGUSR1, record_signal, 0);
    set_disposition(SIGSTOP, on_stop, SA_RESTART);   // refused by the kernel; harmless
    set_disposition(SIGTSTP, on_stop, SA_RESTART);
    set_disposition(SIGCONT, on_continue, SA_RESTART);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_segv;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigaction(SIGSEGV, &sa, nullptr);
}

void mark_power_entries(int status) {
    for (service_entry *e = entry_list; e; e = e->next) {
        int selected;
        if (status == 'O')
            selected = e->action == ACT_POWEROKWAIT;
        else if (status == 'L')
            selected = e->action == ACT_POWERFAILNOW;
        else
            selected = e->action == ACT_POWERFAIL || e->action == ACT_POWERWAIT;
        if (selected) entry_clear_flags(e, ENTRY_DONE);
    }
}

void clear_failing_marks() {
    for (service_entry *e = entry_list; e; e = e->next) {
        entry_clear_flags(e, ENTRY_FAILING);
        e->respawn_count = 0;
        e->window_start = 0;
    }
}

void account_exited_entries() {
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!(entry_flags(e) & ENTRY_EXITED)) continue;
        entry_clear_flags(e, ENTRY_EXITED | ENTRY_WAITING | ENTRY_RUNNING);
        if (e->command[0] != '+') utmp_wtmp_write("", e->id, e->pid, DEAD_PROCESS, nullptr);
    }
}

static void rearm_action(int action) {
    for (service_entry *e = entry_list; e; e = e->next)
        if (e->action == action) entry_clear_flags(e, ENTRY_DONE);
}

// The first byte of /etc/powerstatus, which is removed after reading; 0
// without one. Only a regular file is read: a FIFO at the path would hold
// pid 1 in the open or the read, and a device is not the power daemon's.
static int read_power_status() {
    int not_regular;
    int fd = open_regular_file(POWER_STATUS_PATH, O_RDONLY, 0, &not_regular);
    if (fd < 0) {
        if (not_regular) log_event(LOG_TO_BOTH, "%s is not a regular file", POWER_STATUS_PATH);
        return 0;
    }
    int status = 0;
    char byte = 0;
    if (read(fd, &byte, 1) == 1) status = (unsigned char)byte;
    close(fd);
    unlink(POWER_STATUS_PATH);
    return status;
}

void process_pending_signals() {
    if (signal_is_pending(SIGPWR)) {
        mark_power_entries(read_power_status());
        signal_clear(SIGPWR);
    }
    if (signal_is_pending(SIGINT)) {
        rearm_action(ACT_CTRLALTDEL);
        signal_clear(SIGINT);
    }
    if (signal_is_pending(SIGWINCH)) {
        rearm_action(ACT_KBREQUEST);
        signal_clear(SIGWINCH);
    }
    if (signal_is_pending(SIGALRM)) signal_clear(SIGALRM);
    if (signal_is_pending(SIGCHLD)) {
        // Cleared first: a child that ends during the walk is seen now or
        // in the next pass.
        signal_clear(SIGCHLD);
        account_exited_entries();
    }
    if (signal_is_pending(SIGHUP)) {
        if (run_level == '0' || run_level == '1' || run_level == '6') console_reset_terminal();
        load_table();
        clear_failing_marks();
        set_title("init [%c]", run_level);
        signal_clear(SIGHUP);
    }
    if (signal_is_pending(SIGUSR1)) {
        close(control_fd);
        signal_clear(SIGUSR1);
        control_fd = -1;
    }
}
