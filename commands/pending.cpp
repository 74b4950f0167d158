// What the pending shutdown's files say and what a new shutdown does about
// it: pure decisions, the files themselves are handled by shutdown.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "admin/admin.h"
#include "commands/commands.h"

// A strict decimal in [low, high] filling the whole of `text`.
static bool strict_decimal(const std::string &text, long long low, long long high, long long *value) {
    if (text.empty() || text.size() > 19) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

pid_t parse_pid_text(const std::string &text, long pid_max) {
    std::string digits = text;
    if (!digits.empty() && digits.back() == '\n') digits.pop_back();
    long long pid = 0;
    // pid_max is the first pid the kernel no longer hands out.
    if (!strict_decimal(digits, 2, (long long)pid_max - 1, &pid)) return 0;
    return (pid_t)pid;
}

long kernel_pid_max() {
    std::string text;
    long long value = 0;
    if (read_whole_file("/proc/sys/kernel/pid_max", &text) == 0) {
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (strict_decimal(text, 2, 1LL << 30, &value)) return (long)value;
    }
    // The kernel's own ceiling, when /proc does not tell.
    return 4194304;
}

std::string format_plan(const pending_plan &plan) {
    return std::to_string(plan.pid) + " " + std::to_string((long long)plan.when) + " " +
           (plan.warn_only ? "warn" : "down") + " " + (plan.power ? "power" : "admin") + "\n";
}

bool parse_plan(const std::string &text, long pid_max, pending_plan *plan) {
    if (text.empty() || text.back() != '\n') return false;
    std::string fields[4];
    size_t at = 0;
    for (int i = 0; i < 4; i++) {
        size_t end = text.find(i < 3 ? ' ' : '\n', at);
        if (end == std::string::npos) return false;
        fields[i] = text.substr(at, end - at);
        at = end + 1;
    }
    if (at != text.size()) return false;
    pending_plan read;
    read.pid = parse_pid_text(fields[0], pid_max);
    long long when = 0;
    if (read.pid == 0 || !strict_decimal(fields[1], 0, 1LL << 62, &when)) return false;
    read.when = (time_t)when;
    if (fields[2] == "warn") read.warn_only = true;
    else if (fields[2] != "down") return false;
    if (fields[3] == "power") read.power = true;
    else if (fields[3] != "admin") return false;
    *plan = read;
    return true;
}

schedule_verdict decide_schedule(const pending_plan *pending, const pending_plan &wanted, time_t now) {
    bool at_once = wanted.when <= now;
    if (wanted.warn_only && at_once) return SCHEDULE_ALONE;
    if (!pending) return SCHEDULE_ALONE;
    if (wanted.warn_only || !(at_once || wanted.power)) return SCHEDULE_REFUSE;
    // A pending warning never takes the machine down, and one whose plan is
    // not known is taken to be as late as can be: both give way.
    bool goes_down = pending->pid != 0 && !pending->warn_only;
    if (goes_down && pending->when <= wanted.when) return SCHEDULE_REFUSE;
    return SCHEDULE_REPLACE;
}

bool may_cancel(const pending_plan &pending, bool power_only) {
    return !power_only || (pending.pid != 0 && pending.power);
}
