// velmora-down [-f] [-t SECONDS] [poweroff|reboot]: the last step of levels
// 0 and 6, run by pid 1 from the table. It ends every process, turns swap
// off, unmounts the file systems (read-only what stays) and syncs; with a
// word it then powers off (or halts, when INIT_HALT says so) or restarts.
// Every failure is reported and none stops it: the machine must come down.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include <string>

#include "commands/commands.h"

static const char PROGNAME[] = "velmora-down";

static void usage(void) {
    fprintf(stderr,
            "Usage: velmora-down [-f] [-t SECONDS] [poweroff|reboot]\n"
            "Ends every process, unmounts every file system and, with a word, powers off\n"
            "or restarts. Run by init in levels 0 and 6; -f runs it from anywhere else.\n");
}

int main(int argc, char **argv) {
    int seconds = 5;
    bool force = false;
    static const struct option long_options[] = {
        {"force", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int option;
    while ((option = getopt_long(argc, argv, "ft:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'f': force = true; break;
        case 't': {
            char *end = nullptr;
            long value = strtol(optarg, &end, 10);
            if (!optarg[0] || *end || value < 0 || value > 3600) {
                fprintf(stderr, "%s: -t wants seconds from 0 to 3600, not %s\n", PROGNAME, optarg);
                return 1;
            }
            seconds = (int)value;
            break;
        }
        case 'h': usage(); return 0;
        default: usage(); return 1;
        }
    }
    std::string word = optind < argc ? argv[optind] : "";
    if (argc - optind > 1 || (!word.empty() && word != "poweroff" && word != "reboot")) {
        usage();
        return 1;
    }
    require_superuser(PROGNAME);
    // Typed by mistake into a shell it would end that shell's machine.
    if (!force && getppid() != 1) {
        fprintf(stderr,
                "%s: refusing to run: it ends every process and unmounts every file system, and is\n"
                "meant to be run by init (its parent is process %d, not 1); -f runs it anyway\n",
                PROGNAME, (int)getppid());
        return 1;
    }

    int failures = 0;
    failures += stop_all_processes(PROGNAME, seconds);
    failures += swap_off_all(PROGNAME);
    // The record goes in while the file systems still take writes.
    if (!word.empty()) write_shutdown_record();
    failures += unmount_all(PROGNAME);
    sync();
    fprintf(stderr, "%s: file systems synced%s\n", PROGNAME, failures ? ", with failures reported above" : "");
    if (word.empty()) return failures ? 1 : 0;

    power_action action = word == "reboot" ? POWER_REBOOT : level0_action(getenv(COMMANDS_HALT_VARIABLE));
    fprintf(stderr, "%s: %s\n", PROGNAME,
            action == POWER_REBOOT ? "restarting" : action == POWER_HALT ? "halting" : "powering off");
    return power_down_now(PROGNAME, action, true, false);
}
