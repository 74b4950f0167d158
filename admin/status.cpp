// velmora status: the run level from the utmp run-level record, and for each
// entry of the table the process slot pid 1 keeps for its id in utmp, plus
// the throttling pid 1 reported in the system log.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utmp.h>

#include "admin/admin.h"
#include "admin/rc_view.h"
#include "base/state.h"

// Joins the entries of the table with what utmp and the system log say about them, and turns the
// result into text or JSON and an exit code. run_status drives it: it reads utmp and the table,
// has build_status make one status per entry, then streams the log through count_throttle_line
// into the same report, so the entries must exist before any line is counted. The formatters and
// status_exit_code only read the finished report. log_read tells a count of zero from a count that
// could not be taken. The quotes around the id keep id 1 from matching a message about id 11.
std::string throttle_message_prefix(const std::string &id) {
    return "Id \"" + id + "\" respawning too fast: disabled for ";
}

// The slot types that belong to a process pid 1 started: its own record,
// and those a getty or login program turns it into under the same id.
static bool is_process_slot(int type) {
    return type == INIT_PROCESS || type == LOGIN_PROCESS || type == USER_PROCESS || type == DEAD_PROCESS;
}

// Opens no file itself: records, log text and the test for a living process come from the caller.
// The log text may be empty and its lines counted later, which is how run_status uses it.
status_report build_status(const std::vector<table_entry> &entries,
                           const std::vector<account_record> &utmp, const std::string &log_text,
                           bool log_read, bool (*alive)(int pid)) {
    status_report report;
    report.log_read = log_read;
    // Later run-level records are decoded into the same two fields, so the last one in the file
    // decides.
    for (const account_record &r : utmp) {
        if (r.type != RUN_LVL) continue;
        decode_run_level(r.pid, &report.level, &report.previous);
    }
    for (const table_entry &t : entries) {
        entry_status s;
        s.entry = t;
        // Records carry at most four characters of the id, as the loader
        // keeps it.
        std::string id = t.id.substr(0, 4);
        const account_record *slot = nullptr;
        // There is no break on purpose of the result: of several process records with the same id,
        // the last one in the file is used.
        for (const account_record &r : utmp)
            if (is_process_slot(r.type) && r.id == id) slot = &r;
        // Tested before the slot, so an entry whose command starts with '+' is untracked and gets
        // no pid here even when a record carries its id. An entry with neither keeps the state
        // entry_status starts with.
        if (!t.command.empty() && t.command[0] == '+') {
            s.state = ENTRY_STATE_UNTRACKED;
        } else if (slot) {
            s.pid = slot->pid;
            // The order counts: the pid of a dead record is not probed, as it may belong to
            // another process by now, and a pid of 0 or below would make kill address a group of
            // processes.
            bool running = slot->type != DEAD_PROCESS && slot->pid > 0 && alive(slot->pid);
            s.state = running ? ENTRY_STATE_RUNNING : ENTRY_STATE_ENDED;
        }
        report.entries.push_back(s);
    }
    size_t begin = 0;
    while (begin < log_text.size()) {
        size_t end = log_text.find('\n', begin);
        // A last line without a newline still counts; begin then moves past the end and stops the
        // loop.
        if (end == std::string::npos) end = log_text.size();
        count_throttle_line(&report, log_text.substr(begin, end - begin));
        begin = end + 1;
    }
    return report;
}

// Needs report->entries filled. A line counts for every entry with the id it names, and
// last_throttle ends as the last matching line in reading order.
void count_throttle_line(status_report *report, const std::string &line) {
    // Spares all other log lines the building of a prefix for each entry.
    if (line.find("respawning too fast") == std::string::npos) return;
    for (entry_status &s : report->entries) {
        if (line.find(throttle_message_prefix(s.entry.id)) == std::string::npos) continue;
        s.throttled++;
        s.last_throttle = line;
    }
}

static const char *state_word(entry_state_code state) {
    switch (state) {
    case ENTRY_STATE_RUNNING: return "running";
    case ENTRY_STATE_ENDED: return "ended";
    case ENTRY_STATE_UNTRACKED: return "untracked";
    // Shares the return below, which also catches a value outside the enumeration.
    case ENTRY_STATE_NEVER: break;
    }
    return "never started";
}

static std::string level_text(char level) {
    if (level == 'N') return "none";
    // Only printable ASCII is echoed, so an odd byte from utmp does not reach the terminal.
    if (level > ' ' && level < 127) return std::string(1, level);
    return "unknown";
}

// Text that fills or exceeds its column gets one blank, so neighbouring columns never run
// together: pad("id", 6) adds four blanks, an id of six characters adds one.
static std::string pad(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string format_status_text(const status_report &report) {
    std::string out;
    if (report.level)
        out += "Run level " + level_text(report.level) + ", previous " + level_text(report.previous) + "\n";
    else
        out += "Run level unknown: utmp holds no run-level record\n";
    out += "\n  " + pad("id", 6) + pad("levels", 13) + pad("action", 14) + pad("state", 22) + "command\n";
    for (const entry_status &s : report.entries) {
        std::string state = state_word(s.state);
        // Only these two states come from a utmp record, so only they have a pid to show.
        if (s.state == ENTRY_STATE_RUNNING || s.state == ENTRY_STATE_ENDED) state += " (pid " + std::to_string(s.pid) + ")";
        out += "  " + pad(s.entry.id, 6) + pad(s.entry.levels, 13) + pad(s.entry.action, 14) + pad(state, 22) +
               s.entry.command + (s.entry.fallback ? "   (added by pid 1: no entry serves level S)" : "") + "\n";
    }
    // Without a log the counts mean nothing, so the throttling section is replaced and the
    // function ends here.
    if (!report.log_read) {
        out += "\nThrottling unknown: " + (report.log_path.empty() ? std::string("no system log") : report.log_path) +
               " cannot be read\n";
        return out;
    }
    bool any = false;
    for (const entry_status &s : report.entries) {
        if (!s.throttled) continue;
        // The heading waits for the first throttled entry; if none turns up, the line after the
        // loop says so instead.
        if (!any) out += "\nThrottled by pid 1 (from " + report.log_path + "):\n";
        any = true;
        out += "  " + pad(s.entry.id, 6) + std::to_string(s.throttled) + " time" + (s.throttled == 1 ? "" : "s") +
               ", last: " + s.last_throttle + "\n";
    }
    if (!any) out += "\nNo throttling in " + report.log_path + "\n";
    return out;
}

// Both a missing record (0) and the level 'N' become null, so a reader of the JSON cannot tell
// them apart.
static std::string json_level(char level) {
    if (!level || level == 'N') return "null";
    return json_string(std::string(1, level));
}

// The text in more is pasted in as it is, so it must be complete JSON members without a leading
// comma, such as the "rc" member run_status passes.
std::string format_status_json(const status_report &report, const std::string &more) {
    std::string out = "{\"runlevel\":" + json_level(report.level) + ",\"previous\":" + json_level(report.previous) +
                      ",\"log\":" + (report.log_read ? json_string(report.log_path) : std::string("null")) +
                      ",\"entries\":[";
    for (size_t i = 0; i < report.entries.size(); i++) {
        const entry_status &s = report.entries[i];
        if (i) out += ",";
        // A throttled value of null means the log was not read, 0 that it was read and held no
        // message for this id.
        out += "{\"id\":" + json_string(s.entry.id) + ",\"levels\":" + json_string(s.entry.levels) +
               ",\"action\":" + json_string(s.entry.action) + ",\"command\":" + json_string(s.entry.command) +
               ",\"state\":" + json_string(state_word(s.state)) +
               ",\"pid\":" + (s.pid > 0 ? std::to_string(s.pid) : std::string("null")) +
               ",\"throttled\":" + (report.log_read ? std::to_string(s.throttled) : std::string("null")) +
               ",\"last_throttle\":" + (s.throttled ? json_string(s.last_throttle) : std::string("null")) + "}";
    }
    return out + "]" + (more.empty() ? "" : "," + more) + "}\n";
}

// Success needs a known run level and a running process for each respawn-class entry listed for
// it. Entries of other actions or levels do not affect the result.
int status_exit_code(const status_report &report) {
    if (!report.level || report.level == 'N') return ADMIN_NOT_RUNNING;
    for (const entry_status &s : report.entries) {
        // RESPAWN_CLASS is a bit set indexed by action code.
        if (!((RESPAWN_CLASS >> s.entry.action_code) & 1u)) continue;
        if (!level_listed(s.entry.levels.c_str(), report.level)) continue;
        if (s.state != ENTRY_STATE_RUNNING) return ADMIN_NOT_RUNNING;
    }
    return ADMIN_OK;
}

// A message of pid 1 is a line of a few hundred bytes; the part of a longer
// line past this is never looked at.
static const size_t LOG_LINE_KEPT = 4096;

// Signal 0 delivers nothing and only checks the target. EPERM means that the process exists but
// belongs to another user, which is what a caller without root rights gets for most of pid 1's
// children.
static bool process_alive(int pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

int run_status(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::string inittab = ADMIN_INITTAB_PATH, utmp_path = ACCOUNT_UTMP_PATH, log_path, rc_path = rc::state_file_path;
    bool json = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (a == "--json") {
            // An option that takes a value only matches when an argument follows; a trailing --log
            // falls through to the usage message.
            json = true;
        } else if ((a == "--inittab" || a == "--utmp" || a == "--log" || a == "--rc-state") && i + 1 < args.size()) {
            (a == "--inittab" ? inittab : a == "--utmp" ? utmp_path : a == "--log" ? log_path : rc_path) = args[++i];
        } else {
            *err += "usage: velmora status [--json] [--inittab FILE] [--utmp FILE] [--log FILE] [--rc-state FILE]\n";
            return ADMIN_UNREADABLE;
        }
    }
    std::string utmp_bytes;
    if (read_whole_file(utmp_path, &utmp_bytes) != 0) {
        *err += "velmora: cannot read " + utmp_path + "\n";
        return ADMIN_UNREADABLE;
    }
    table_report table = read_table_report(inittab);
    if (!table.readable) {
        *err += "velmora: cannot read " + inittab + "\n";
        return ADMIN_UNREADABLE;
    }
    // The system log is read line by line after the report is built: its
    // size says nothing about what the tool may hold in memory.
    status_report report =
        build_status(table.entries, parse_account_records(utmp_bytes), "", false, process_alive);
    // Holds report by reference, so the lines read below change the report built above.
    auto take = [&](const std::string &line) { count_throttle_line(&report, line); };
    if (log_path.empty()) {
        for (const char *candidate : {"/var/log/syslog", "/var/log/messages"}) {
            // An attempt that fails may already have counted some lines, so each candidate starts
            // from zero and the counts come from one file.
            for (entry_status &e : report.entries) e.throttled = 0, e.last_throttle.clear();
            if (for_each_line(candidate, LOG_LINE_KEPT, take) == 0) {
                log_path = candidate;
                report.log_read = true;
                break;
            }
        }
    } else {
        // A log named by the caller is the only one tried; there is no falling back to the usual
        // paths.
        report.log_read = for_each_line(log_path, LOG_LINE_KEPT, take) == 0;
    }
    report.log_path = log_path;
    rc_status_report scripts = read_rc_status(rc_path);
    *out += json ? format_status_json(report, "\"rc\":" + format_rc_status_json(scripts))
                 : format_status_text(report) + format_rc_status_text(scripts);
    // A faulty init script turns the result into not running even when every table entry is fine.
    // A failure to read utmp or the table has returned earlier, before anything was written to
    // out.
    int status = status_exit_code(report);
    for (const rc_service_status &s : scripts.services)
        if (rc_state_is_fault(s.state)) status = ADMIN_NOT_RUNNING;
    return status;
}
