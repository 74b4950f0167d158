// velmora boot: where the last boot's time went, from the records pid 1
// appends to wtmp. The sysinit stage ends with the boot record, so its
// process records come before it; the boot stage's come after it, up to the
// run-level record that enters the default level.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utmp.h>

#include "admin/admin.h"
#include "admin/rc_view.h"
#include "base/state.h"

// Turns wtmp records into the steps of the last boot and prints them as a text report and, on
// request, an SVG chart. build_boot_timeline finds the last boot record, bounds the boot's stretch
// around it and pairs process starts with their ends. run_boot reads the files, lets add_rc_steps
// add the init scripts, and hands one timeline to both writers. Times are microseconds from a
// common origin; an unknown time is stored as 0 with its unset flag raised, so the flag must be
// looked at before the number is used.
static bool is_boot_stage_action(int code) {
    return code == ACT_SYSINIT || code == ACT_BOOT || code == ACT_BOOTWAIT;
}

// Needs a non-null `entries`, which callers test first. The result points into that vector, so it
// holds only while the vector is unchanged.
static const table_entry *boot_entry_for(const std::vector<table_entry> *entries, const std::string &id) {
    // A utmp id field has room for four characters, so the table id is cut to four before
    // comparing: "rcS12" in the table matches "rcS1" in a record. Where two entries share those
    // four, the first in list order wins.
    for (const table_entry &t : *entries)
        if (is_boot_stage_action(t.action_code) && t.id.substr(0, 4) == id) return &t;
    return nullptr;
}

static bool counts(const std::vector<table_entry> *entries, const account_record &r) {
    if (r.type != INIT_PROCESS && r.type != DEAD_PROCESS) return false;
    // Without a table any process record counts; the test for null must come first because
    // boot_entry_for dereferences the pointer.
    return !entries || boot_entry_for(entries, r.id);
}

boot_timeline build_boot_timeline(const std::vector<account_record> &wtmp,
                                  const std::vector<table_entry> *entries) {
    boot_timeline timeline;
    size_t boot_at = wtmp.size();
    for (size_t i = 0; i < wtmp.size(); i++)
        if (wtmp[i].type == BOOT_TIME) boot_at = i;
    // Each boot record found overwrites boot_at, so the last one wins; the vector's size still
    // standing there means that there was none.
    if (boot_at == wtmp.size()) return timeline;
    timeline.found = true;

    // Back over the sysinit stage: the process records right before the
    // boot record. Whatever else comes first belongs to the previous boot.
    size_t first = boot_at;
    while (first > 0 && counts(entries, wtmp[first - 1])) first--;
    // Forward over the boot stage, to the record that enters the level.
    size_t level_at = wtmp.size();
    // The first run-level record ends the boot stage; later ones are changes of level. If none is
    // found, level_at stays at the end and the remaining records all belong to the stage.
    for (size_t i = boot_at + 1; i < wtmp.size(); i++) {
        if (wtmp[i].type == RUN_LVL) {
            level_at = i;
            break;
        }
    }

    // Early stamps count as unset only where the boot also has real ones.
    bool any_early = false, any_real = false;
    // The stretch of this boot: up to the next boot record.
    for (size_t i = first; i < wtmp.size(); i++) {
        // The test on boot_at keeps the boot's own record from ending the scan before the records
        // after it are seen.
        if (i > boot_at && wtmp[i].type == BOOT_TIME) break;
        (wtmp[i].seconds < ADMIN_CLOCK_SET_EPOCH ? any_early : any_real) = true;
    }
    // The scan ran past the level record, so a clock that was set only after the level was entered
    // still marks the earlier stamps as unset.
    bool mixed = any_early && any_real;
    auto unset = [&](const account_record &r) { return mixed && r.seconds < ADMIN_CLOCK_SET_EPOCH; };
    // The origin is the first record with a usable time. With stamps of 5, 9 and 1700000000
    // seconds it is the third; the first two are flagged unset and get offset 0.
    size_t origin = first;
    while (origin < wtmp.size() && unset(wtmp[origin])) origin++;
    timeline.origin_epoch_us = record_time_us(wtmp[origin < wtmp.size() ? origin : first]);
    auto offset = [&](const account_record &r) { return unset(r) ? 0 : record_time_us(r) - timeline.origin_epoch_us; };

    timeline.boot_record_unset = unset(wtmp[boot_at]);
    timeline.boot_record_us = offset(wtmp[boot_at]);
    // Counts records of every type before the level record, which is added separately below;
    // records after it are left out of the count.
    for (size_t i = first; i < level_at && i < wtmp.size(); i++) timeline.unset_records += unset(wtmp[i]) ? 1 : 0;
    if (level_at < wtmp.size()) {
        timeline.level_unset = unset(wtmp[level_at]);
        timeline.unset_records += timeline.level_unset ? 1 : 0;
        timeline.level_us = offset(wtmp[level_at]);
        // A run-level record has no process, so its pid field carries the current and the previous
        // level packed together.
        decode_run_level(wtmp[level_at].pid, &timeline.level, &timeline.previous);
    }

    for (size_t i = first; i < level_at; i++) {
        const account_record &r = wtmp[i];
        // Only a start record makes a step; an end record is used below to complete one.
        if (r.type != INIT_PROCESS || !counts(entries, r)) continue;
        boot_step step;
        step.id = r.id;
        step.pid = r.pid;
        // Without a table the position decides the stage: before the boot record is sysinit, after
        // it is boot. With a table the entry's action replaces this guess.
        step.stage = i < boot_at ? '#' : '*';
        if (entries) {
            // Cannot be null here: counts() has already found an entry for this id.
            const table_entry *t = boot_entry_for(entries, r.id);
            step.action = t->action;
            step.command = t->command;
            step.stage = t->action_code == ACT_SYSINIT ? '#' : '*';
        }
        step.start_unset = unset(r);
        step.start_us = offset(r);
        // A boot entry may end after the level was entered; its end is the
        // next process-end record of its id and pid within this boot.
        for (size_t j = i + 1; j < wtmp.size() && wtmp[j].type != BOOT_TIME; j++) {
            // Both id and pid must match, since one id can have run more than once. For a sysinit
            // step the search stops at the boot record.
            if (wtmp[j].type == DEAD_PROCESS && wtmp[j].id == r.id && wtmp[j].pid == r.pid) {
                step.end_unset = unset(wtmp[j]);
                step.end_us = offset(wtmp[j]);
                break;
            }
        }
        timeline.steps.push_back(step);
    }
    // Steps whose length is not known come after those whose length is.
    std::stable_sort(timeline.steps.begin(), timeline.steps.end(), [](const boot_step &a, const boot_step &b) {
        // Puts open steps first by start time, then known lengths from longest to shortest, then
        // unknown lengths. An open step, one of 2 s, one of unknown length and one of 5 s come out
        // as open, 5 s, 2 s, unknown.
        bool a_open = a.end_us < 0, b_open = b.end_us < 0;
        if (a_open != b_open) return a_open;
        if (a_open) return a.start_us < b.start_us;
        bool a_unknown = a.start_unset || a.end_unset, b_unknown = b.start_unset || b.end_unset;
        if (a_unknown != b_unknown) return b_unknown;
        // Calling two unknown lengths equal leaves them in wtmp order, because the sort is stable.
        if (a_unknown) return false;
        return a.end_us - a.start_us > b.end_us - b.start_us;
    });
    return timeline;
}

static std::string seconds_text(int64_t us) {
    char text[40];
    // A clock set back during the boot gives negative offsets.
    uint64_t size = us < 0 ? static_cast<uint64_t>(-(us + 1)) + 1 : static_cast<uint64_t>(us);
    // Milliseconds are cut, not rounded: 1234567 gives "1.234 s" and -1500000 gives "-1.500 s".
    // The size was made by adding 1 before negating, as the lowest int64_t has no positive
    // counterpart.
    snprintf(text, sizeof text, "%s%llu.%03llu s", us < 0 ? "-" : "", static_cast<unsigned long long>(size / 1000000),
             static_cast<unsigned long long>((size % 1000000) / 1000));
    return text;
}

static std::string offset_text(int64_t us) { return us < 0 ? seconds_text(us) : "+" + seconds_text(us); }

static const char UNSET_TEXT[] = "clock unset";

// Text that fills or exceeds the width still gets one space, so columns may shift but never run
// together.
static std::string pad(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

// The init scripts' section: in the order they started, each with what it
// waited for, so that a slow chain shows link by link.
static std::string format_rc_steps(const boot_timeline &timeline) {
    // An empty level means that no state file was taken in, which drops the section; a file
    // without scripts prints "none" instead.
    if (timeline.rc_level.empty()) return "";
    std::string out = "\nInit scripts (velmora-rc's last run: level " + timeline.rc_level + "), in the order they started:\n";
    if (timeline.rc_steps.empty()) return out + "  none\n";
    out += "  " + pad("name", 18) + pad("action", 8) + pad("start", 12) + pad("end", 12) + pad("took", 12) +
           pad("state", 18) + "waited for\n";
    for (const rc_step &s : timeline.rc_steps) {
        std::string start = s.start_unset ? UNSET_TEXT : offset_text(s.start_us);
        std::string end = s.end_us < 0 ? "running" : s.end_unset ? UNSET_TEXT : offset_text(s.end_us);
        // A length needs both stamps to be real, since the 0 stored for an unset one would give a
        // false difference.
        std::string took = s.end_us < 0 ? "-" : s.start_unset || s.end_unset ? "unknown" : seconds_text(s.end_us - s.start_us);
        // The exit text is added only when it tells something: "exit 0" is dropped, "exit 3"
        // appears in brackets after the state.
        std::string state = s.state + (s.exit.empty() || s.exit == "exit 0" ? "" : " (" + s.exit + ")");
        std::string waited;
        for (const std::string &w : s.waited) waited += (waited.empty() ? "" : ", ") + w;
        out += "  " + pad(s.name, 18) + pad(s.action, 8) + pad(start, 12) + pad(end, 12) + pad(took, 12) + pad(state, 18) +
               (waited.empty() ? "-" : waited) + "\n";
    }
    return out;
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
    if (timeline.unset_records > 0)
        out += "  " + std::to_string(timeline.unset_records) + " record" + (timeline.unset_records == 1 ? " was" : "s were") +
               " stamped before the clock was set: " + UNSET_TEXT + ", time not known\n";
    out += "  boot record (end of system initialisation)  " +
           (timeline.boot_record_unset ? std::string(UNSET_TEXT) : offset_text(timeline.boot_record_us)) + "\n";
    if (timeline.level_us >= 0)
        out += std::string("  entered level ") + timeline.level + "                          " +
               (timeline.level_unset ? std::string(UNSET_TEXT) : offset_text(timeline.level_us)) + "\n";
    else
        out += "  the default level has not been entered yet\n";
    if (timeline.steps.empty()) {
        out += "\nNo sysinit, boot or bootwait process records\n";
        // The init scripts come from another source than wtmp, so they are shown even when no
        // process record was found.
        return out + format_rc_steps(timeline);
    }
    out += "\nSteps, longest first:\n";
    out += "  " + pad("stage", 7) + pad("id", 6) + pad("action", 10) + pad("start", 12) + pad("end", 12) +
           pad("took", 12) + "command\n";
    for (const boot_step &s : timeline.steps) {
        std::string start = s.start_unset ? UNSET_TEXT : offset_text(s.start_us);
        std::string end = s.end_us < 0 ? "running" : s.end_unset ? UNSET_TEXT : offset_text(s.end_us);
        std::string took = s.end_us < 0 ? "-" : s.start_unset || s.end_unset ? "unknown" : seconds_text(s.end_us - s.start_us);
        // The action is empty when the timeline was built without a table; a dash keeps the column
        // filled.
        out += "  " + pad(std::string(1, s.stage), 7) + pad(s.id, 6) + pad(s.action.empty() ? "-" : s.action, 10) +
               pad(start, 12) + pad(end, 12) + pad(took, 12) + s.command + "\n";
    }
    return out + format_rc_steps(timeline);
}

int run_boot(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::string wtmp_path = ACCOUNT_WTMP_PATH, inittab = ADMIN_INITTAB_PATH, svg_path, rc_path = rc::state_file_path;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // An option in last place has no value and falls through to the usage message. A repeated
        // option keeps its last value.
        if ((a == "--svg" || a == "--wtmp" || a == "--inittab" || a == "--rc-state") && i + 1 < args.size()) {
            (a == "--svg" ? svg_path : a == "--wtmp" ? wtmp_path : a == "--inittab" ? inittab : rc_path) = args[++i];
        } else {
            *err += "usage: velmora boot [--svg FILE] [--wtmp FILE] [--inittab FILE] [--rc-state FILE]\n";
            return ADMIN_UNREADABLE;
        }
    }
    std::string bytes;
    if (read_whole_file(wtmp_path, &bytes) != 0) {
        *err += "velmora: cannot read " + wtmp_path + "\n";
        return ADMIN_UNREADABLE;
    }
    // An unreadable table is no error here: the null pointer makes the timeline use every process
    // record, without actions and commands.
    table_report table = read_table_report(inittab);
    boot_timeline timeline =
        build_boot_timeline(parse_account_records(bytes), table.readable ? &table.entries : nullptr);
    rc::StateFile state;
    std::string problem;
    if (timeline.found && read_rc_state(rc_path, &state, &problem)) add_rc_steps(&timeline, state);
    *out += format_boot_timeline(timeline);
    if (!problem.empty()) *err += "velmora: " + rc_path + " cannot be used: " + problem + "\n";
    // Returns before the chart is written, so a wtmp without a boot record leaves an existing SVG
    // file untouched.
    if (!timeline.found) return ADMIN_REJECTED;
    if (!svg_path.empty()) {
        std::string svg = boot_chart_svg(timeline);
        FILE *file = fopen(svg_path.c_str(), "w");
        bool written = file && fwrite(svg.data(), 1, svg.size(), file) == svg.size();
        // Buffered data may reach the disk only at fclose, so a full disk can show up here first;
        // its result counts as much as fwrite's.
        if (file && fclose(file) != 0) written = false;
        if (!written) {
            *err += "velmora: cannot write " + svg_path + "\n";
            return ADMIN_UNREADABLE;
        }
    }
    return ADMIN_OK;
}
