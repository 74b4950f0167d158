// The boot stages ('#' sysinit, '*' boot), the way into the default level,
// the end of single-user mode and the idle wait of an ordinary level.
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include "base/helpers.h"
#include "base/rules.h"
#include "base/state.h"
#include "control/control.h"
#include "protocol/accounting.h"
#include "system/system.h"

int target_level = 0;
int warn_when_idle = 1;

constexpr char PROMPT[] = "\nEnter runlevel: ";
constexpr int PROMPT_LENGTH = sizeof PROMPT - 1;   // 17, without the NUL
static_assert(PROMPT_LENGTH == 17, "the prompt is a line feed and 16 characters");
constexpr int ANSWER_SIZE = 8;

static void announce_level(int level, int previous) {
    log_event(LOG_TO_BOTH, "Entering runlevel: %c", level);
    utmp_wtmp_write(RUN_LEVEL_USER, ACCOUNT_SYSTEM_ID, encode_run_level(level, previous), RUN_LVL, ACCOUNT_SYSTEM_LINE);
    prev_level = (char)previous;
    this_level = (char)level;
    set_title("init [%c]", level);
}

static void end_sysinit_stage() {
    utmp_boot_written = 0;
    wtmp_boot_written = 0;
    utmp_wtmp_write("reboot", "~~", 0, BOOT_TIME, "~");
    target_level = cmdline_level ? cmdline_level : get_default_level();
    if (target_level == 'S') {
        // Single-user mode comes before the boot stage.
        run_level = 'S';
        set_title("init [S]");
    } else {
        run_level = '*';
    }
}

static void end_boot_stage() {
    boot_done = 1;
    warn_when_idle = 1;
    run_level = (char)target_level;
    if (target_level == '*' || target_level <= 0) return;
    announce_level(target_level, 'N');
    // A level asked for during the boot is entered from the default level.
    apply_held_level_request();
}

// The single-user shell has ended.
static void end_single_user() {
    int level = get_default_level();
    target_level = level;
    int announce = 0;
    if (boot_done || level == 'S') {
        announce = level != run_level;
        run_level = (char)level;
    } else {
        // Booted straight into single-user mode: the boot stage still has
        // to run, and its end enters the target level.
        run_level = '*';
    }
    warn_when_idle = 1;
    // Let the single-user entries run again the next time the level is S.
    for (service_entry *e = entry_list; e; e = e->next)
        if (strcmp(e->levels, "S") == 0)
            entry_clear_flags(e, ENTRY_DONE | ENTRY_WAITING | ENTRY_FAILING);
    if (announce) announce_level(level, 'S');
}

void boot_transition() {
    // Anything but a boot process still running holds the stage or level.
    if (non_boot_process_running()) return;
    switch (run_level) {
    case '#':
        end_sysinit_stage();
        break;
    case '*':
        end_boot_stage();
        break;
    case 'S':
    case 's':
        end_single_user();
        break;
    default:
        if (warn_when_idle) log_event(LOG_TO_BOTH, "no more processes left in this runlevel");
        warn_when_idle = 0;
        if (load_pending_signals() == 0) serve_control_channel();
        break;
    }
}

int get_default_level() {
    const service_entry *found = find_initdefault(entry_list);
    if (!found) return ask_operator_level();
    int highest = initdefault_level(found->levels);
    if (highest == 0) return ask_operator_level();
    if (is_default_level(highest)) return highest;
    log_event(LOG_TO_BOTH, "Initdefault level '%c' is invalid", highest);
    return ask_operator_level();
}

int ask_operator_level() {
    console_reset_terminal();
    int fd = console_open(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 'S';
    if (!isatty(fd)) {
        // /dev/null or the like: every read ends at once with nothing, so
        // no answer can ever come.
        log_event(LOG_TO_BOTH, "%s is not a terminal: no level can be asked, entering single-user mode",
                  console_device);
        close(fd);
        return 'S';
    }

    int answer = 0;
    while (!answer) {
        ssize_t written = write(fd, PROMPT, PROMPT_LENGTH);
        (void)written;
        char reply[ANSWER_SIZE];
        ssize_t got = read(fd, reply, sizeof reply);
        if (got >= 2 && reply[0] != 0 && (reply[1] == '\r' || reply[1] == '\n')) {
            int c = fold_level((unsigned char)reply[0]);
            if (is_default_level(c)) answer = c;
        } else if (got <= 0) {
            // A console that hung up or fails answers every read at once;
            // without a pause the prompt would flood it and hold the
            // processor. Once a second still lets an operator answer.
            sleep_seconds(1);
        }
    }
    close(fd);
    return answer;
}
