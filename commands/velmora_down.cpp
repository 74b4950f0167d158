// velmora-down [-f] [-t SECONDS] [poweroff|reboot]: the last step of levels
// 0 and 6, run by pid 1 from the table. It ends every process, turns swap
// off, unmounts the file systems (read-only what stays) and syncs; with a
// word it then powers off (or halts, when the level-0 choice says so) or
// restarts. Every failure is reported and none stops it: the machine must
// come down.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "commands/commands.h"
#include "down/down.h"

static const char PROGNAME[] = "velmora-down";

int main(int argc, char **argv) {
    down_plan plan = {KILL_DELAY_DEFAULT, false, false, DOWN_POWER_OFF, write_shutdown_record};
    bool force = false;
    command_verdict verdict = parse_down_arguments(argc, argv, getenv(HALT_VARIABLE), &plan, &force);
    if (verdict != COMMAND_RUN) return finish_command(verdict, PROGNAME, DOWN_USAGE);
    require_superuser(PROGNAME);
    if (down_refused(force, getppid())) {
        fprintf(stderr,
                "%s: refusing to run: it ends every process and unmounts every file system, and is\n"
                "meant to be run by init (its parent is process %d, not 1); -f runs it anyway\n",
                PROGNAME, (int)getppid());
        return 1;
    }
    // Run by pid 1, a signal to all spares what must live on; run by hand,
    // the shell that started it and its ancestors must see it through.
    plan.spare_ancestors = getppid() != 1;
    int failures = down_run(stderr_report(PROGNAME), plan);
    return failures ? 1 : 0;
}
