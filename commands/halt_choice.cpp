// What halt, poweroff and reboot decide before they act: the action of
// their name and options, and whether to ask pid 1 or to end the machine
// at once.
#include <cstring>
#include <getopt.h>

#include "commands/commands.h"

// The name gives a first action, options may alter it, and the run level then decides between
// asking pid 1 and acting at once. The action must be set before the options are parsed, since -p
// reads it. Any name but poweroff and reboot means halt.
down_action halt_action_of_name(const std::string &name) {
    if (name == "poweroff") return DOWN_POWER_OFF;
    if (name == "reboot") return DOWN_RESTART;
    return DOWN_HALT;
}

std::string halt_usage(const std::string &name) {
    bool halt = name != "poweroff" && name != "reboot";
    std::string shown = halt ? "halt" : name;
    return "Usage: " + shown + " [-f] [-w] [-d] [-n]" + (halt ? " [-p]" : "") +
           "\n"
           "  -f  at once, without asking init to change level\n"
           "  -w  only write the shutdown record\n"
           "  -d  do not write the shutdown record\n"
           "  -n  do not sync the file systems\n" +
           (halt ? "  -p  power off instead of halting\n" : "");
}

command_verdict parse_halt_arguments(int argc, char **argv, halt_options *options) {
    optind = 0;
    int option;
    while ((option = getopt_long(argc, argv, "fwdnp", COMMAND_LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'f': options->force = true; break;
        case 'w': options->only_record = true; break;
        case 'd': options->skip_record = true; break;
        case 'n': options->skip_sync = true; break;
        case 'p':
            // Only a halt changes: "reboot -p" still restarts.
            if (options->action == DOWN_HALT) options->action = DOWN_POWER_OFF;
            break;
        case COMMAND_HELP_OPTION: return COMMAND_HELP;
        case COMMAND_VERSION_OPTION: return COMMAND_VERSION;
        default: return COMMAND_BAD;
        }
    }
    // Operands are refused, so a stray word never brings the machine down.
    return optind == argc ? COMMAND_RUN : COMMAND_BAD;
}

halt_step decide_halt(const halt_options &options, char level) {
    // Tested first, so -w with -f still only records.
    if (options.only_record) return HALT_RECORD_ONLY;
    // An unknown level, given as 0 and not '0', also asks init.
    if (!options.force && level != '0' && level != '6') return HALT_ASK_INIT;
    return HALT_NOW;
}

down_action halt_action_now(const halt_options &options, char level, const char *choice) {
    // In level 0 the choice outranks the name and -p; with -f, in level 6 or without a choice, the
    // parsed action stands.
    if (!options.force && level == '0' && options.action != DOWN_RESTART && choice)
        return down_level0_action(choice);
    return options.action;
}
