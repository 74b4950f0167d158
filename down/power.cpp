// The machine's last act: the shutdown record and the kernel call.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/reboot.h>
#include <utmp.h>

#include "down/down.h"
#include "system/system.h"

int down_reboot_command(down_action action) {
    switch (action) {
    case DOWN_HALT: return RB_HALT_SYSTEM;
    case DOWN_POWER_OFF: return RB_POWER_OFF;
    case DOWN_RESTART: break;
    }
    return RB_AUTOBOOT;
}

const char *down_action_name(down_action action) {
    switch (action) {
    case DOWN_HALT: return "halt";
    case DOWN_POWER_OFF: return "power off";
    case DOWN_RESTART: break;
    }
    return "restart";
}

down_action down_level0_action(const char *halt_value) {
    return halt_value && strcmp(halt_value, "HALT") == 0 ? DOWN_HALT : DOWN_POWER_OFF;
}

void down_write_shutdown_record() {
    // History readers show a run-level record of the user "shutdown" as
    // the machine going down.
    wtmp_write("shutdown", "~~", 0, RUN_LVL, "~");
}

int down_power(down_report report, down_action action) {
    reboot(down_reboot_command(action));
    // Only a refusal comes back: on success the kernel ends the machine,
    // or the namespace.
    char line[160];
    snprintf(line, sizeof line, "the kernel refused to %s: %s", down_action_name(action), strerror(errno));
    report(line);
    return 1;
}
