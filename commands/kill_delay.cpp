// The -t of shutdown and velmora-down: pid 1 waits no longer than
// KILL_DELAY_MAX between TERM and KILL, so neither command takes more.
#include <cstdio>
#include <cstdlib>

#include "commands/commands.h"

int parse_kill_delay(const char *progname, const char *text, int *seconds) {
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end || value < 0 || value > KILL_DELAY_MAX) {
        fprintf(stderr, "%s: -t wants seconds from 0 to %d, not %s\n", progname, KILL_DELAY_MAX, text);
        return 1;
    }
    *seconds = (int)value;
    return 0;
}
