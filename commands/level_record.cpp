// The run level as pid 1 records it in the utmp file, and the small checks
// every command makes before it acts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utmp.h>

#include "admin/admin.h"
#include "commands/commands.h"

int read_run_level(const std::string &path, char *current, char *previous) {
    std::string bytes;
    if (read_whole_file(path, &bytes) != 0) return -1;
    // The slot is rewritten in place; if a file ever holds more than one,
    // the last one is the newest.
    const account_record *last = nullptr;
    std::vector<account_record> records = parse_account_records(bytes);
    for (const account_record &record : records)
        if (record.type == RUN_LVL && record.user == RUN_LEVEL_USER) last = &record;
    if (!last) return -1;
    return decode_run_level(last->pid, current, previous) ? 0 : -1;
}

char current_run_level() {
    char now, before;
    if (read_run_level(ACCOUNT_UTMP_PATH, &now, &before) == 0) return now;
    // pid 1 tells its children the level it started them in.
    const char *given = getenv("RUNLEVEL");
    if (given && given[0] && !given[1]) return given[0];
    return 0;
}

void require_superuser(const char *progname) {
    if (is_superuser()) return;
    fprintf(stderr, NOT_SUPERUSER_FORMAT, progname);
    exit(1);
}
