// What velmora-down decides before it acts: its plan from the command
// line, and whether it refuses to run at all.
#include <cstring>
#include <getopt.h>

#include "commands/commands.h"

// Parsing turns the command line into a plan and a force flag, and the refusal check weighs that
// flag against the parent's pid. The usage is not printed here; the verdict tells the caller what
// to do.
const char DOWN_USAGE[] =
    "Usage: velmora-down [-f] [-t SECONDS] [poweroff|reboot]\n"
    "Ends every process, unmounts every file system and, with a word, powers off\n"
    "or restarts. Run by init in levels 0 and 6; -f runs it from anywhere else.\n";

// Without -t the plan's seconds stay untouched, and force is only ever set, so the caller fills in
// both defaults first.
command_verdict parse_down_arguments(int argc, char **argv, const char *choice, down_plan *plan, bool *force) {
    static const struct option long_options[] = {
        {"force", no_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, COMMAND_HELP_OPTION},
        {"version", no_argument, nullptr, COMMAND_VERSION_OPTION},
        {nullptr, 0, nullptr, 0},
    };
    // Zero makes getopt start afresh, so a second call in one process parses from the beginning.
    optind = 0;
    int option;
    while ((option = getopt_long(argc, argv, "ft:h", long_options, nullptr)) != -1) {
        switch (option) {
        case 'f': *force = true; break;
        case 't':
            if (parse_kill_delay("velmora-down", optarg, &plan->seconds) != 0) return COMMAND_BAD;
            break;
        case 'h':
        case COMMAND_HELP_OPTION: return COMMAND_HELP;
        case COMMAND_VERSION_OPTION: return COMMAND_VERSION;
        default: return COMMAND_BAD;
        }
    }
    const char *word = optind < argc ? argv[optind] : "";
    // An empty word passes as no word.
    if (argc - optind > 1 || (word[0] && strcmp(word, "poweroff") != 0 && strcmp(word, "reboot") != 0))
        return COMMAND_BAD;
    plan->power = word[0] != 0;
    // "poweroff" does not settle the action: anything but "reboot" follows choice.
    plan->action = strcmp(word, "reboot") == 0 ? DOWN_RESTART : down_level0_action(choice);
    return COMMAND_RUN;
}

bool down_refused(bool force, pid_t parent) { return !force && parent != 1; }
