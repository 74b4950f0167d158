// velmora check: the supervisor's own loader run over a table file, its
// messages captured instead of logged, and what the table means per level.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "admin/admin.h"
#include "admin/rc_view.h"
#include "base/rules.h"
#include "system/system.h"
#include "table/table.h"

// Loads a table through the supervisor's own loader, collects what it would have logged, and
// reports what each level starts. The loader works through globals: read_table_report points
// log_event_hook at capture_message and this pointer at its report, runs the loader, restores both
// and copies staged_list into plain entries. Two such reads must therefore not overlap. The plan
// and format functions work on those copies alone, and run_check adds the init scripts' findings
// to the exit status.
static std::vector<std::string> *captured_messages;

static void capture_message(int, const char *message) {
    if (captured_messages) captured_messages->push_back(message);
}

table_report read_table_report(const std::string &path) {
    table_report report;
    // A FIFO or a device at the path would hold the loader or feed it for
    // ever; only a missing file goes on to the loader, which reports it.
    struct stat st;
    // A path that exists but is refused gives an unreadable report without messages; run_check
    // then names the reason.
    if (stat(path.c_str(), &st) == 0 && !is_regular_file(path)) return report;
    captured_messages = &report.messages;
    void (*saved_hook)(int, const char *) = log_event_hook;
    log_event_hook = capture_message;
    // Starts from an empty list, so that the entries copied below come from this file alone.
    staged_list = nullptr;
    int result = read_table_file(path.c_str());
    report.readable = result >= 0;
    log_event_hook = saved_hook;
    // The pointer refers to a local variable and must not outlive this function.
    captured_messages = nullptr;

    service_entry *e = staged_list;
    // The list is detached from the global before its nodes are freed, so that nothing can reach
    // freed entries through staged_list.
    staged_list = nullptr;
    while (e) {
        table_entry t;
        t.id = e->id;
        t.levels = e->levels;
        t.action_code = e->action;
        const char *keyword = action_keyword(e->action);
        t.action = keyword ? keyword : "?";
        t.command = e->command;
        report.entries.push_back(t);
        // The link is read before free, since the node may not be touched afterwards.
        service_entry *next = e->next;
        free(e);
        e = next;
    }
    // The fallback line is the last entry the loader appends.
    if (result != 0 && !report.entries.empty()) report.entries.back().fallback = true;
    return report;
}

level_plan plan_for_level(const std::vector<table_entry> &entries, char level) {
    level_plan plan;
    plan.level = level;
    bool demand = level == 'A' || level == 'B' || level == 'C';
    for (const table_entry &t : entries) {
        // Event entries are passed over whatever levels they name; format_check lists them on a
        // line of their own.
        if (is_event_action(t.action_code)) continue;
        bool listed = demand ? demand_selects(t.levels.c_str(), level) : entry_wanted(t.levels.c_str(), 0, level);
        if (!listed) continue;
        if (action_class(t.action_code) == START_NEVER) continue;
        plan.starts.push_back(t.id);
        // An entry waited for stands in both lists, which keeps waits a subset of starts in the
        // same order.
        if (action_class(t.action_code) == START_WAIT) plan.waits.push_back(t.id);
    }
    return plan;
}

char table_default_level(const std::vector<table_entry> &entries) {
    for (const table_entry &t : entries) {
        if (t.action_code != ACT_INITDEFAULT) continue;
        int level = initdefault_level(t.levels.c_str());
        // The first initdefault entry decides alone: if its level is not a valid default the
        // answer is 0, and later initdefault entries are not tried.
        return is_default_level(level) ? static_cast<char>(level) : 0;
    }
    return 0;
}

static std::string pad(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

static std::string join(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
    return text.empty() ? "-" : text;
}

std::string format_check(const table_report &report) {
    std::string out;
    for (const std::string &m : report.messages) out += m + "\n";
    // The messages are all there is to show; without this return an unreadable table would be
    // reported as accepted when no message was logged.
    if (!report.readable) return out;

    // Each captured message counts as one rejected line, giving "1 line is rejected." or "2 lines
    // are rejected."
    out += report.messages.empty() ? "Every line is accepted.\n"
                                   : std::to_string(report.messages.size()) + " line" +
                                         (report.messages.size() == 1 ? " is" : "s are") + " rejected.\n";
    out += "\nEntries, in the order pid 1 keeps them:\n";
    out += "  " + pad("id", 6) + pad("levels", 13) + pad("action", 14) + "command\n";
    for (const table_entry &t : report.entries) {
        out += "  " + pad(t.id, 6) + pad(t.levels, 13) + pad(t.action, 14) + t.command;
        if (t.fallback) out += "   (added: no entry serves level S)";
        out += "\n";
    }

    char level = table_default_level(report.entries);
    out += "\nDefault level: ";
    out += level ? std::string(1, level) : std::string("none, pid 1 asks on the console");
    out += "\n\nWhat each level starts (* waited for before the next entry):\n";
    std::string order = "#*S0123456789";
    for (char c : order) {
        level_plan plan = plan_for_level(report.entries, c);
        std::string names;
        for (const std::string &id : plan.starts) {
            bool waited = false;
            for (const std::string &w : plan.waits) waited = waited || w == id;
            // With starts of si, rc and 1 and waits of si and rc, the line reads "si* rc* 1".
            names += (names.empty() ? "" : " ") + id + (waited ? "*" : "");
        }
        const char *label = c == '#' ? "# (system initialisation)" : c == '*' ? "* (boot)" : nullptr;
        out += "  " + pad(label ? label : std::string(1, c), 28) + (names.empty() ? "-" : names) + "\n";
    }
    // Demand letters only when some entry names one.
    for (char c : std::string("ABC")) {
        level_plan plan = plan_for_level(report.entries, c);
        if (plan.starts.empty()) continue;
        out += "  " + pad(std::string("on demand ") + c, 28) + join(plan.starts) + "\n";
    }
    std::vector<std::string> events;
    for (const table_entry &t : report.entries)
        if (is_event_action(t.action_code)) events.push_back(t.id + " (" + t.action + ")");
    if (!events.empty()) out += "  " + pad("on their event", 28) + join(events) + "\n";
    return out;
}

int check_status(const table_report &report) {
    if (!report.readable) return ADMIN_UNREADABLE;
    return report.messages.empty() ? ADMIN_OK : ADMIN_REJECTED;
}

int run_check(const std::vector<std::string> &args, std::string *out, std::string *err) {
    // A table file of its own is checked alone (a new table before "init
    // q"); the machine's table, or a root's, goes with its init scripts.
    std::string path, root;
    bool with_scripts = true, usage = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--root" && i + 1 < args.size()) root = args[++i];
        else if (path.empty() && !(args[i].size() > 1 && args[i][0] == '-')) path = args[i];
        else usage = true;
    }
    if (usage) {
        *err += "usage: velmora check [--root DIR] [FILE]\n";
        return ADMIN_UNREADABLE;
    }
    while (!root.empty() && root.back() == '/') root.pop_back();
    if (!path.empty() && args.size() == 1) with_scripts = false;
    if (path.empty()) path = root + ADMIN_INITTAB_PATH;
    table_report report = read_table_report(path);
    // The loader takes a file it can open but not read (a directory) for an
    // empty table; a check of it must not pass for an accepted one.
    std::string content;
    if (report.readable && read_whole_file(path, &content) != 0) report.readable = false;
    *out += format_check(report);
    if (!report.readable) {
        struct stat st;
        bool odd = stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        *err += "velmora: cannot read " + path + (odd ? ": not a regular file" : "") + "\n";
    }
    int status = check_status(report);
    if (!with_scripts || !report.readable) return status;
    rc_check scripts = check_rc_tree(read_rc_tree(root));
    *out += format_rc_check(scripts);
    // A script's problem alone has a status of its own: the table, which
    // is what pid 1 re-reads, is fine.
    if (status == ADMIN_OK && !scripts.problems.empty()) status = ADMIN_SCRIPT_PROBLEM;
    return status;
}
