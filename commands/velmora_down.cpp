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

#include "commands/commands.h"
#include "down/down.h"

static const char PROGNAME[] = "velmora-down";

static void usage() {
    fprintf(stderr,
            "Usage: velmora-down [-f] [-t SECONDS] [poweroff|reboot]\n"
            "Ends every process, unmounts every file system and, with a word, powers off\n"
            "or restarts. Run by init in levels 0 and 6; -f runs it from anywhere else.\n");
}

int main(int argc, char **argv) {
    down_plan plan = {5, false, false, DOWN_POWER_OFF};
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
        case 't':
            if (parse_kill_delay(PROGNAME, optarg, &plan.seconds) != 0) return 1;
            break;
        case 'h': usage(); return 0;
        default: usage(); return 1;
        }
    }
    const char *word = optind < argc ? argv[optind] : "";
    if (argc - optind > 1 || (word[0] && strcmp(word, "poweroff") != 0 && strcmp(word, "reboot") != 0)) {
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
    // Run by pid 1, a signal to all spares what must live on; run by hand,
    // the shell that started it and its ancestors must see it through.
    plan.spare_ancestors = getppid() != 1;
    plan.power = word[0] != 0;
    plan.action = strcmp(word, "reboot") == 0 ? DOWN_RESTART : down_level0_action(getenv(COMMANDS_HALT_VARIABLE));
    int failures = down_run(stderr_report(PROGNAME), plan);
    return failures ? 1 : 0;
}
