// halt, poweroff and reboot: one program that takes its action from the
// name it was started under. In an ordinary level it asks pid 1 for level
// 0 or 6, which brings everything down in order; forced, or in level 0 or
// 6 already (where it is the table's last word), it ends the machine at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "commands/commands.h"

static void usage(const std::string &name) {
    fprintf(stderr,
            "Usage: %s [-f] [-w] [-d] [-n]%s\n"
            "  -f  at once, without asking init to change level\n"
            "  -w  only write the shutdown record\n"
            "  -d  do not write the shutdown record\n"
            "  -n  do not sync the file systems\n%s",
            name.c_str(), name == "halt" ? " [-p]" : "",
            name == "halt" ? "  -p  power off instead of halting\n" : "");
}

int main(int argc, char **argv) {
    std::string name = base_name(argv[0]);
    power_action action = POWER_HALT;
    if (name == "poweroff") action = POWER_OFF;
    else if (name == "reboot") action = POWER_REBOOT;
    else name = "halt";

    bool force = false, only_record = false, skip_record = false, skip_sync = false;
    int option;
    while ((option = getopt(argc, argv, "fwdnp")) != -1) {
        switch (option) {
        case 'f': force = true; break;
        case 'w': only_record = true; break;
        case 'd': skip_record = true; break;
        case 'n': skip_sync = true; break;
        case 'p':
            if (action == POWER_HALT) action = POWER_OFF;
            break;
        default:
            usage(name);
            return 1;
        }
    }
    if (optind != argc) {
        usage(name);
        return 1;
    }
    require_superuser(name.c_str());

    if (only_record) {
        if (!skip_record) write_shutdown_record();
        return 0;
    }

    char level = current_run_level();
    if (!force && level != '0' && level != '6') {
        // The level-0 entry reads the choice between halt and power off
        // from this variable; it must be there before the level changes.
        if (action != POWER_REBOOT) {
            std::string choice = std::string(COMMANDS_HALT_VARIABLE "=") + (action == POWER_HALT ? "HALT" : "POWEROFF");
            if (request_variable(name.c_str(), choice) != 0) {
                fprintf(stderr, "%s: init did not take the request; use -f to %s at once\n", name.c_str(),
                        action == POWER_HALT ? "halt" : "power off");
                return 1;
            }
        }
        if (request_level(name.c_str(), action == POWER_REBOOT ? '6' : '0', 5) != 0) {
            fprintf(stderr, "%s: init did not take the request; use -f to %s at once\n", name.c_str(),
                    action == POWER_REBOOT ? "restart" : action == POWER_HALT ? "halt" : "power off");
            return 1;
        }
        return 0;
    }
    // Run by the level-0 entry, it follows the choice that shutdown, halt
    // or poweroff left for it when they asked for the level.
    const char *choice = getenv(COMMANDS_HALT_VARIABLE);
    if (!force && level == '0' && action != POWER_REBOOT && choice) action = level0_action(choice);
    return power_down_now(name.c_str(), action, skip_record, skip_sync);
}
