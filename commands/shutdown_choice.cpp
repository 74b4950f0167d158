// What shutdown reads from its command line before it acts.
#include <getopt.h>

#include "commands/commands.h"

// Sorts the command line into options, a time and a message, and answers with a verdict the caller
// acts on. Fields no option or word names keep the caller's defaults, and the time stays unchecked
// text here.
const char SHUTDOWN_USAGE[] =
    "Usage: shutdown [-r|-h|-P|-H] [-k] [-u] [-t SEC] TIME [MESSAGE...]\n"
    "       shutdown [-u] -c [MESSAGE...]\n"
    "  TIME  now, +MINUTES, MINUTES or HH:MM\n"
    "  -r  reboot      -h, -P  power off (the default)      -H  halt\n"
    "  -k  only warn, do not go down\n"
    "  -c  cancel the pending shutdown\n"
    "  -u  scheduled (or, with -c, cancelled) by the power supply's lines\n"
    "  -t  seconds between TERM and KILL when processes are stopped (default 5)\n";

command_verdict parse_shutdown_arguments(int argc, char **argv, shutdown_arguments *out) {
    // Zero, not 1, makes glibc's getopt start afresh, so a repeated call does not resume inside an
    // earlier argv.
    optind = 0;
    int option;
    // With no leading "+", glibc also finds options after plain words: "+5 -r" still restarts.
    while ((option = getopt_long(argc, argv, "rhPHkcut:", COMMAND_LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case COMMAND_HELP_OPTION: return COMMAND_HELP;
        case COMMAND_VERSION_OPTION: return COMMAND_VERSION;
        // Among -r, -h, -P and -H the last one given wins.
        case 'r': out->action = DOWN_RESTART; break;
        case 'h':
        case 'P': out->action = DOWN_POWER_OFF; break;
        case 'H': out->action = DOWN_HALT; break;
        case 'k': out->warn_only = true; break;
        case 'c': out->cancel = true; break;
        case 'u': out->power = true; break;
        case 't':
            if (parse_kill_delay("shutdown", optarg, &out->delay) != 0) return COMMAND_BAD;
            break;
        default: return COMMAND_BAD;
        }
    }
    int words_from = optind;
    if (!out->cancel) {
        // Every shutdown but a cancel names its time first.
        if (optind >= argc) return COMMAND_BAD;
        out->time = argv[optind];
        words_from = optind + 1;
    }
    // "+5 disk swap" gives time "+5", message "disk swap"; with -c all three words are message.
    for (int i = words_from; i < argc; i++) out->message += (out->message.empty() ? "" : " ") + std::string(argv[i]);
    return COMMAND_RUN;
}
