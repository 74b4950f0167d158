// The last act of a machine going down: the shutdown record, sync and the
// kernel call. halt -f and the final step of levels 0 and 6 share it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/reboot.h>
#include <unistd.h>
#include <utmp.h>

#include "commands/commands.h"
#include "system/system.h"

void write_shutdown_record(void) {
    // History readers show a run-level record of the user "shutdown" as
    // the machine going down; the kernel release goes with it as with the
    // boot record.
    wtmp_write("shutdown", "~~", 0, RUN_LVL, "~");
}

power_action level0_action(const char *halt_variable) {
    if (halt_variable && strcmp(halt_variable, "HALT") == 0) return POWER_HALT;
    return POWER_OFF;
}

int power_down_now(const char *progname, power_action action, bool skip_record, bool skip_sync) {
    if (!skip_record) write_shutdown_record();
    if (!skip_sync) sync();
    int command = action == POWER_HALT ? RB_HALT_SYSTEM : action == POWER_OFF ? RB_POWER_OFF : RB_AUTOBOOT;
    reboot(command);
    // Only a refusal comes back: the kernel ends the machine, or the
    // namespace, on success.
    fprintf(stderr, "%s: the kernel refused to %s: %s\n", progname,
            action == POWER_HALT ? "halt" : action == POWER_OFF ? "power off" : "restart", strerror(errno));
    return 1;
}
