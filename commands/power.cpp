// The last act of a machine going down, for halt -f and the table's halt
// in levels 0 and 6: the shutdown record, sync and the kernel call, as the
// final step does them.
#include <cstdio>
#include <unistd.h>

#include "commands/commands.h"
#include "down/down.h"

void write_shutdown_record() { append_shutdown_record(); }

static const char *report_name = "";
static void report_to_stderr(const char *line) { fprintf(stderr, "%s: %s\n", report_name, line); }

down_report stderr_report(const char *progname) {
    report_name = progname;
    return report_to_stderr;
}

int power_down_now(const char *progname, down_action action, bool skip_record, bool skip_sync) {
    if (!skip_record) write_shutdown_record();
    if (!skip_sync) sync();
    return down_power(stderr_report(progname), action);
}
