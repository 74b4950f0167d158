// The final step as one sequence, shared by velmora-down and pid 1.
#include <cstdio>
#include <unistd.h>

#include "down/down.h"

int down_run(down_report report, const down_plan &plan) {
    int failures = 0;
    failures += down_stop_processes(report, plan.seconds, plan.spare_ancestors);
    failures += down_swap_off(report);
    // The record goes in while the file systems still take writes.
    if (plan.power) plan.write_shutdown_record();
    failures += down_unmount_all(report);
    sync();
    report(failures ? "file systems synced, with failures reported above" : "file systems synced");
    if (!plan.power) return failures;
    report(down_action_ongoing(plan.action));
    return failures + down_power(report, plan.action);
}
