// runlevel [UTMP]: the previous and the current run level, as pid 1 last
// recorded them.
#include <cstdio>

#include "commands/commands.h"

int main(int argc, char **argv) {
    std::string name = base_name(argv[0]);
    if (argc > 2 || (argc == 2 && argv[1][0] == '-' && argv[1][1])) {
        fprintf(stderr, "Usage: %s [utmp]\n", name.c_str());
        return 1;
    }
    const char *path = argc == 2 ? argv[1] : COMMANDS_UTMP_PATH;
    char now, before;
    if (read_run_level(path, &now, &before) != 0) {
        printf("unknown\n");
        return 1;
    }
    printf("%c %c\n", before, now);
    return 0;
}
