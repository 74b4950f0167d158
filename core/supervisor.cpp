// The boot sequence (fresh or after a re-exec) and the main loop.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"
#include "base/helpers.h"
#include "protocol/accounting.h"
#include "control/control.h"
#include "control/way_down.h"
#include "core/core.h"
#include "core/signals.h"
#include "system/system.h"
#include "table/table.h"
#include "base/version.h"

void expire_failing_entries() {
    time_t now = time(nullptr);
    time_t latest = 0;
    int have_candidate = 0;
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!(entry_flags(e) & ENTRY_FAILING)) continue;
        time_t expiry = e->window_start + RESPAWN_PAUSE;
        if (expiry < now) {
            entry_clear_flags(e, ENTRY_FAILING);
            e->respawn_count = 0;
            e->window_start = 0;
        } else if (!have_candidate || expiry > latest) {
            latest = expiry;
            have_candidate = 1;
        }
    }
    if (have_candidate) {
        time_t delay = latest - now;
        alarm(delay > 0 ? (unsigned)delay : 1);
    }
}

// The emergency shell runs to its end before the table is read; SIGCHLD is
// at its default meanwhile so that the handler does not collect the shell.
static void run_emergency_shell() {
    set_disposition(SIGCHLD, SIG_DFL, SA_RESTART);
    int shell = -1;
    if (spawn_entry(&emergency_entry, &shell) >= 0 && shell > 0) {
        for (;;) {
            pid_t pid = wait(nullptr);
            if (pid == shell) break;
            if (pid < 0 && errno == ECHILD) break;
        }
    }
    set_disposition(SIGCHLD, reap_children, SA_RESTART);
}

static void prepare_fresh_boot() {
    reboot(RB_DISABLE_CAD);
    int tty0 = open("/dev/tty0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (tty0 >= 0) {
        ioctl(tty0, KDSIGACCEPT, SIGWINCH);
        close(tty0);
    } else {
        ioctl(0, KDSIGACCEPT, SIGWINCH);
    }
    for (int signo = 1; signo <= 65; signo++) set_disposition(signo, SIG_IGN, SA_RESTART);
}

// Creates the utmp file or empties it. Only a regular file is emptied: a
// FIFO or a device at the path must neither block pid 1 nor be written to.
static void empty_utmp() {
    int utmp = open_regular_file(ACCOUNT_UTMP_PATH, O_WRONLY | O_CREAT, 0644);
    if (utmp < 0) return;
    int emptied = ftruncate(utmp, 0);
    (void)emptied;
    close(utmp);
}

int state_lost = 0;

void run_supervisor() {
    if (!reload_mode) prepare_fresh_boot();
    install_handlers();
    console_select();

    if (reload_mode) {
        log_event(LOG_TO_CONSOLE, "version " VELMORA_VERSION " %s", "reloading");
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (state_lost) {
            // Without entries nothing would ever run, not even a shell.
            log_event(LOG_TO_BOTH, "no state restored from the previous image: reading the table");
            load_table();
        }
    } else {
        hold_null_on_standard_descriptors(1);
        console_reset_terminal();
        setsid();
        putenv(const_cast<char *>("PATH=/bin:/usr/bin:/sbin:/usr/sbin"));
        empty_utmp();
        if (!quiet_boot) log_event(LOG_TO_CONSOLE, "version " VELMORA_VERSION " %s", "booting");
        if (emergency_requested) run_emergency_shell();
        run_level = '#';
        load_table();
    }

    start_pass();
    for (;;) {
        boot_transition();
        if (non_boot_process_running() && load_pending_signals() == 0) serve_control_channel();
        expire_failing_entries();
        process_pending_signals();
        start_pass();
        finish_way_down_when_ready();
    }
}
