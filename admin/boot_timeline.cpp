// velmora boot: where the last boot's time went, from the records pid 1
// appends to wtmp. The sysinit stage ends with the boot record, so its
// process records come before it; the boot stage's come after it, up to the
// run-level record that enters the default level.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utmp.h>

#include "admin/admin.h"
#include "base/state.h"

static bool is_boot_stage_action(int code) {
    return code == ACT_SYSINIT || code == ACT_BOOT || code == ACT_BOOTWAIT;
}

static const table_entry *boot_entry_for(const std::vector<table_entry> *entries, const std::string &id) {
    for (const table_entry &t : *entries)
        if (is_boot_stage_action(t.action_code) && t.id.substr(0, 4) == id) return &t;
    return nullptr;
}

static bool counts(const std::vector<table_entry> *entries, const account_record &r) {
    if (r.type != INIT_PROCESS && r.type != DEAD_PROCESS) return false;
    return !entries || boot_entry_for(entries, r.id);
}

boot_timeline build_boot_timeline(const std::vector<account_record> &wtmp,
                                  const std::vector<table_entry> *entries) {
    boot_timeline timeline;
    size_t boot_at = wtmp.size();
    for (size_t i = 0; i < wtmp.size(); i++)
        if (wtmp[i].type == BOOT_TIME) boot_at = i;
    if (boot_at == wtmp.size()) return timeline;
    timeline.found = true;

    // Back over the sysinit stage: the process records right before the
    // boot record. Whatever else comes first belongs to the previous boot.
    size_t first = boot_at;
    while (first > 0 && counts(entries, wtmp[first - 1])) first--;
    // Forward over the boot stage, to the record that enters the level.
    size_t level_at = wtmp.size();
    for (size_t i = boot_at + 1; i < wtmp.size(); i++) {
        if (wtmp[i].type == RUN_LVL) {
            level_at = i;
            break;
        }
    }

    timeline.origin_epoch_us = record_time_us(wtmp[first]);
    timeline.boot_record_us = record_time_us(wtmp[boot_at]) - timeline.origin_epoch_us;
    if (level_at < wtmp.size()) {
        timeline.level_us = record_time_us(wtmp[level_at]) - timeline.origin_epoch_us;
        timeline.level = static_cast<char>(wtmp[level_at].pid & 0xff);
        timeline.previous = static_cast<char>((wtmp[level_at].pid >> 8) & 0xff);
    }

    for (size_t i = first; i < level_at; i++) {
        const account_record &r = wtmp[i];
        if (r.type != INIT_PROCESS || !counts(entries, r)) continue;
        boot_step step;
        step.id = r.id;
        step.pid = r.pid;
        step.stage = i < boot_at ? '#' : '*';
        if (entries) {
            const table_entry *t = boot_entry_for(entries, r.id);
            step.action = t->action;
            step.command = t->command;
            step.stage = t->action_code == ACT_SYSINIT ? '#' : '*';
        }
        step.start_us = record_time_us(r) - timeline.origin_epoch_us;
        // A boot entry may end after the level was entered; its end is the
        // next process-end record of its id and pid within this boot.
        for (size_t j = i + 1; j < wtmp.size() && wtmp[j].type != BOOT_TIME; j++) {
            if (wtmp[j].type == DEAD_PROCESS && wtmp[j].id == r.id && wtmp[j].pid == r.pid) {
                step.end_us = record_time_us(wtmp[j]) - timeline.origin_epoch_us;
                break;
            }
        }
        timeline.steps.push_back(step);
    }
    std::stable_sort(timeline.steps.begin(), timeline.steps.end(), [](const boot_step &a, const boot_step &b) {
        bool a_open = a.end_us < 0, b_open = b.end_us < 0;
        if (a_open != b_open) return a_open;
        if (a_open) return a.start_us < b.start_us;
        return a.end_us - a.start_us > b.end_us - b.start_us;
    });
    return timeline;
}

static std::string seconds_text(int64_t us) {
    char text[32];
    snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(us / 1000000),
             static_cast<long long>((us % 1000000) / 1000));
    return text;
}

static std::string offset_text(int64_t us) { return "+" + seconds_text(us); }

static std::string pad(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string format_boot_timeline(const boot_timeline &timeline) {
    if (!timeline.found) return "No boot record in wtmp\n";
    std::string out;
    time_t start = static_cast<time_t>(timeline.origin_epoch_us / 1000000);
    struct tm when;
    gmtime_r(&start, &when);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S UTC", &when);
    out += std::string("Boot of ") + stamp + "\n";
    out += "  boot record (end of system initialisation)  " + offset_text(timeline.boot_record_us) + "\n";
    if (timeline.level_us >= 0)
        out += std::string("  entered level ") + timeline.level + "                          " +
               offset_text(timeline.level_us) + "\n";
    else
        out += "  the default level has not been entered yet\n";
    if (timeline.steps.empty()) {
        out += "\nNo sysinit, boot or bootwait process records\n";
        return out;
    }
    out += "\nSteps, longest first:\n";
    out += "  " + pad("stage", 7) + pad("id", 6) + pad("action", 10) + pad("start", 12) + pad("end", 12) +
           pad("took", 12) + "command\n";
    for (const boot_step &s : timeline.steps) {
        std::string end = s.end_us >= 0 ? offset_text(s.end_us) : "running";
        std::string took = s.end_us >= 0 ? seconds_text(s.end_us - s.start_us) : "-";
        out += "  " + pad(std::string(1, s.stage), 7) + pad(s.id, 6) + pad(s.action.empty() ? "-" : s.action, 10) +
               pad(offset_text(s.start_us), 12) + pad(end, 12) + pad(took, 12) + s.command + "\n";
    }
    return out;
}

int run_boot(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::string wtmp_path = ADMIN_WTMP_PATH, inittab = ADMIN_INITTAB_PATH, svg_path;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if ((a == "--svg" || a == "--wtmp" || a == "--inittab") && i + 1 < args.size()) {
            (a == "--svg" ? svg_path : a == "--wtmp" ? wtmp_path : inittab) = args[++i];
        } else {
            *err += "usage: velmora boot [--svg FILE] [--wtmp FILE] [--inittab FILE]\n";
            return ADMIN_UNREADABLE;
        }
    }
    std::string bytes;
    if (read_whole_file(wtmp_path, &bytes) != 0) {
        *err += "velmora: cannot read " + wtmp_path + "\n";
        return ADMIN_UNREADABLE;
    }
    table_report table = read_table_report(inittab);
    boot_timeline timeline =
        build_boot_timeline(parse_account_records(bytes), table.readable ? &table.entries : nullptr);
    *out += format_boot_timeline(timeline);
    if (!timeline.found) return ADMIN_REJECTED;
    if (!svg_path.empty()) {
        std::string svg = boot_chart_svg(timeline);
        FILE *file = fopen(svg_path.c_str(), "w");
        bool written = file && fwrite(svg.data(), 1, svg.size(), file) == svg.size();
        if (file && fclose(file) != 0) written = false;
        if (!written) {
            *err += "velmora: cannot write " + svg_path + "\n";
            return ADMIN_UNREADABLE;
        }
    }
    return ADMIN_OK;
}
