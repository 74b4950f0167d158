// runlevel [UTMP]: the previous and the current run level, as pid 1 last
// recorded them.
#include <cstdio>
#include <getopt.h>

#include "commands/commands.h"

int main(int argc, char **argv) {
    std::string name = program_name(argv[0]);
    std::string usage = "Usage: " + name + " [utmp]\n";
    command_verdict verdict = COMMAND_RUN;
    int option;
    // "+": the first word that is no option ends them, as a file name may
    // start with anything.
    while (verdict == COMMAND_RUN && (option = getopt_long(argc, argv, "+", COMMAND_LONG_OPTIONS, nullptr)) != -1)
        verdict = option == COMMAND_HELP_OPTION      ? COMMAND_HELP
                  : option == COMMAND_VERSION_OPTION ? COMMAND_VERSION
                                                     : COMMAND_BAD;
    if (verdict == COMMAND_RUN && argc - optind > 1) verdict = COMMAND_BAD;
    if (verdict != COMMAND_RUN) return finish_command(verdict, name.c_str(), usage);
    const char *path = optind < argc ? argv[optind] : ACCOUNT_UTMP_PATH;
    char now, before;
    if (read_run_level(path, &now, &before) != 0) {
        printf("unknown\n");
        return 1;
    }
    printf("%c %c\n", before, now);
    return 0;
}
