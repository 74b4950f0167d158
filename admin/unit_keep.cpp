// The keeper's decisions, pure: a unit's time spans, its restart policy
// and start limit as the service manager reads them.
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "admin/units.h"

namespace {

struct span_unit {
    const char *name;
    long ms;
};
// The longest names first, so that "ms" is not read as "m" and "s".
const span_unit SPAN_UNITS[] = {
    {"minutes", 60000}, {"minute", 60000}, {"seconds", 1000}, {"second", 1000}, {"msec", 1}, {"hours", 3600000},
    {"hour", 3600000},  {"days", 86400000}, {"day", 86400000}, {"min", 60000},  {"sec", 1000}, {"ms", 1},
    {"hr", 3600000},    {"h", 3600000},    {"d", 86400000},   {"m", 60000},    {"s", 1000},
};

// A signal after which the service manager counts the end as clean.
bool clean_signal(int sig) { return sig == SIGHUP || sig == SIGINT || sig == SIGTERM || sig == SIGPIPE; }

}  // namespace

// Sums number-and-unit terms into milliseconds: "1min 30s" loses its blank, then gives 60000 +
// 30000 = 90000. "infinity" yields -1, which callers must test for. On false, *ms is left
// untouched, so an unset or malformed setting cannot overwrite a default.
bool parse_unit_time_span(const std::string &text, long *ms) {
    std::string s;
    for (char c : text)
        if (c != ' ' && c != '\t') s += c;
    if (s == "infinity") {
        *ms = -1;
        return true;
    }
    if (s.empty()) return false;
    long total = 0;
    size_t i = 0;
    while (i < s.size()) {
        size_t digits = i;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') digits++;
        // Each term needs a leading number, so "min" alone or "1.5s" fails. Nine digits keep one
        // term, even in days, within a 64-bit long.
        if (digits == i || digits - i > 9) return false;
        long number = strtol(s.substr(i, digits - i).c_str(), nullptr, 10);
        i = digits;
        long scale = 1000;   // a bare number is seconds
        if (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) {
            bool known = false;
            for (const span_unit &u : SPAN_UNITS) {
                std::string name = u.name;
                // The first matching name wins and i moves past it; leftover letters, as in
                // "5mins", fail at the next round's digit check.
                if (s.compare(i, name.size(), name) == 0) {
                    scale = u.ms;
                    i += name.size();
                    known = true;
                    break;
                }
            }
            if (!known) return false;
        }
        total += number * scale;
    }
    *ms = total;
    return true;
}

// Starts from the defaults of unit_keep_policy and replaces only what the unit sets in a form
// understood here.
unit_keep_policy keep_policy_of(const unit_settings &settings) {
    unit_keep_policy policy;
    std::string restart = unit_value(settings, "Service.Restart");
    if (!restart.empty()) policy.restart = restart;
    long ms;
    // ms has no value until the parse succeeds, so the parse must stay first in the condition. An
    // infinite delay keeps the default.
    if (parse_unit_time_span(unit_value(settings, "Service.RestartSec"), &ms) && ms >= 0) policy.restart_ms = ms;
    // The later key wins when both are set, whatever their order in the unit: TimeoutStopSec=
    // overrides TimeoutSec=. Infinity is stored as 0.
    for (const char *key : {"Service.TimeoutSec", "Service.TimeoutStopSec"})
        if (parse_unit_time_span(unit_value(settings, key), &ms)) policy.stop_timeout_ms = ms < 0 ? 0 : ms;
    // Again the last key that parses wins. Infinity becomes 0, which start_within_limit takes as
    // no limit.
    for (const char *key : {"Unit.StartLimitInterval", "Unit.StartLimitIntervalSec", "Service.StartLimitInterval"})
        if (parse_unit_time_span(unit_value(settings, key), &ms)) policy.start_interval_ms = ms < 0 ? 0 : ms;
    std::string burst = unit_value(settings, "Unit.StartLimitBurst");
    // At most six digits, so atoi cannot overflow; 0 is accepted and turns the limit off.
    if (!burst.empty() && burst.find_first_not_of("0123456789") == std::string::npos && burst.size() < 7)
        policy.start_burst = atoi(burst.c_str());
    std::vector<std::string> reload = unit_words(unit_value(settings, "Service.ExecReload"));
    if (!reload.empty() && (reload[0] == "/bin/kill" || reload[0] == "/usr/bin/kill" || reload[0] == "kill")) {
        bool hangup = false, main_pid = false;
        for (size_t k = 1; k < reload.size(); k++) {
            hangup = hangup || reload[k] == "-HUP" || reload[k] == "-SIGHUP" || reload[k] == "-1" ||
                     (reload[k] == "-s" && k + 1 < reload.size() && (reload[k + 1] == "HUP" || reload[k + 1] == "SIGHUP"));
            main_pid = main_pid || reload[k] == "$MAINPID" || reload[k] == "${MAINPID}";
        }
        // Both are needed: "/bin/kill -HUP $MAINPID" counts, but a hangup sent to some other
        // process does not.
        policy.reload_by_hangup = hangup && main_pid;
    }
    // Only numeric exit codes are kept; signal names in the list are skipped.
    for (const std::string &value : unit_values(settings, "Service.RestartPreventExitStatus"))
        for (const std::string &word : unit_words(value))
            if (word.find_first_not_of("0123456789") == std::string::npos && word.size() < 4)
                policy.prevent_restart_codes.push_back(atoi(word.c_str()));
    policy.oneshot = unit_value(settings, "Service.Type") == "oneshot";
    for (const std::string &value : unit_values(settings, "Install.Alias"))
        for (const std::string &alias : unit_words(value)) policy.logger = policy.logger || alias == "syslog.service";
    return policy;
}

// Expects the wait status of a process that has ended. The listed exit codes come first and
// prevent a restart even under "always".
bool restart_after_exit(const unit_keep_policy &policy, int wait_status) {
    if (WIFEXITED(wait_status))
        for (int code : policy.prevent_restart_codes)
            if (code == WEXITSTATUS(wait_status)) return false;
    bool clean = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) == 0 : clean_signal(WTERMSIG(wait_status));
    // Exit code 1 is unclean but not by signal, so "on-failure" restarts and "on-abnormal" does
    // not; SIGKILL restarts under both, SIGTERM under neither.
    bool by_signal = WIFSIGNALED(wait_status) && !clean;
    const std::string &r = policy.restart;
    if (r == "always") return true;
    if (r == "on-success") return clean;
    if (r == "on-failure") return !clean;
    if (r == "on-abnormal" || r == "on-abort") return by_signal;
    return false;   // "no", "on-watchdog" (no watchdog here) and unknown words
}

// A sliding window over *starts, oldest first, which the caller keeps between calls. With 10000 ms
// and a burst of 5, starts at 0, 1000, 2000, 3000 and 4000 refuse one at 5000; at 10000 the first
// has expired and a start is granted.
bool start_within_limit(const unit_keep_policy &policy, std::vector<long> *starts, long now_ms) {
    if (policy.start_interval_ms <= 0 || policy.start_burst <= 0) return true;
    while (!starts->empty() && now_ms - starts->front() >= policy.start_interval_ms) starts->erase(starts->begin());
    if (static_cast<int>(starts->size()) >= policy.start_burst) return false;
    // Only granted starts are recorded, so refused attempts do not prolong the wait.
    starts->push_back(now_ms);
    return true;
}
