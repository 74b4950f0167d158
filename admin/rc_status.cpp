// The init scripts in `velmora status`: what the runner last did with each
// (the state file) and whether its daemon still runs (its pid file).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "admin/admin.h"
#include "admin/rc_view.h"
#include "rc/plan.h"
#include "rc/scripts.h"
#include "rc/state_io.h"

// Combines what the runner recorded about each init script with what the script's pid file says
// now, and prints the result as text or JSON. read_rc_status gathers the input: the state file,
// the script texts and the two probe functions. build_rc_status turns it into one report, recorded
// scripts first, and touches the system only through the probe. Both formatters work from that
// finished report, so neither reads a file or judges a process again.
const char *rc_state_word(rc_service_state state) {
    switch (state) {
    case RC_STARTING: return "starting";
    case RC_STOPPING: return "stopping";
    case RC_RUNNING: return "running";
    case RC_DEAD: return "dead";
    case RC_STARTED: return "started";
    case RC_FAILED: return "failed";
    case RC_TIMED_OUT: return "timed out";
    case RC_STOPPED: return "stopped";
    case RC_SKIPPED: return "skipped";
    case RC_UNRECORDED: break;
    }
    // Fits RC_UNRECORDED because build_rc_status lists an unrecorded script only when its process
    // is alive.
    return "running, not started by velmora-rc";
}

// A skipped script does not count as a fault here.
bool rc_state_is_fault(rc_service_state state) {
    return state == RC_FAILED || state == RC_TIMED_OUT || state == RC_DEAD;
}

// The pointer leads into `scripts` and lasts only while that vector is unchanged. Null means the
// state file names a script whose text was not read.
static const std::string *script_text(const std::vector<std::pair<std::string, std::string>> &scripts,
                                      const std::string &name) {
    for (const auto &[n, text] : scripts)
        if (n == name) return &text;
    return nullptr;
}

// The first pid file of the script that is there and holds a pid.
static void probe_pid_files(rc_service_status *s, const std::string *text, const rc_probe &probe) {
    // Without the text only the default /run/NAME.pid is left to try.
    for (const std::string &path : script_pid_files(s->name, text ? *text : "")) {
        std::string content;
        if (!probe.pid_file_text(path, &content)) continue;
        int pid = pid_of_pid_file(content);
        // An empty or malformed file does not end the search; the next path may hold a pid.
        if (pid <= 0) continue;
        s->pid_file = path;
        s->pid = pid;
        // The first pid found settles it, even a dead one: later paths are not tried.
        s->alive = probe.alive(pid);
        return;
    }
}

rc_status_report build_rc_status(const rc::StateFile *state, const std::vector<std::pair<std::string, std::string>> &scripts,
                                 const rc_probe &probe) {
    rc_status_report report;
    if (state) {
        report.state_found = true;
        report.level = state->level;
        for (const rc::ScriptRecord &r : state->scripts) {
            rc_service_status s;
            s.name = r.name;
            s.recorded = true;
            s.record = r;
            // Probed whatever the recorded state, so the JSON can show a pid for a stopped or
            // failed script too.
            probe_pid_files(&s, script_text(scripts, r.name), probe);
            switch (r.state) {
            // The runner has one word for an action under way; the action tells which one it is.
            case rc::RunState::running: s.state = r.action == rc::Action::start ? RC_STARTING : RC_STOPPING; break;
            case rc::RunState::started:
                // Only a recorded start is checked against the process: no usable pid file leaves
                // RC_STARTED, a live pid gives RC_RUNNING, a pid that is gone RC_DEAD.
                s.state = s.pid_file.empty() ? RC_STARTED : s.alive ? RC_RUNNING : RC_DEAD;
                break;
            case rc::RunState::failed: s.state = RC_FAILED; break;
            case rc::RunState::timeout: s.state = RC_TIMED_OUT; break;
            case rc::RunState::stopped: s.state = RC_STOPPED; break;
            case rc::RunState::skipped: s.state = RC_SKIPPED; break;
            }
            report.services.push_back(s);
        }
    }
    // Daemons started by hand (service, invoke-rc.d) since the last run.
    for (const auto &[name, text] : scripts) {
        // Without a state file no script is passed over here, so running daemons are still found.
        if (state && rc::find_record(*state, name)) continue;
        rc_service_status s;
        s.name = name;
        probe_pid_files(&s, &text, probe);
        // `alive` starts out false, so this drops scripts without a usable pid file as well as
        // those whose process is gone.
        if (!s.alive) continue;
        s.state = RC_UNRECORDED;
        report.services.push_back(s);
    }
    return report;
}

// Leaves at least one blank after the text, so a word as long as its column or longer shifts the
// row but never runs into the next one.
static std::string pad(const std::string &text, size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

static std::string exit_text(const rc::ExitStatus &exit) {
    switch (exit.kind) {
    case rc::ExitStatus::code: return "exit " + std::to_string(exit.value);
    case rc::ExitStatus::signal: return "signal " + std::to_string(exit.value);
    case rc::ExitStatus::none: break;
    }
    return "";
}

// A negative stamp means the time is not known, as for an action that has no end yet. Otherwise
// microseconds are cut, not rounded, to milliseconds: 1234567 gives "1.234 s".
static std::string took_text(const rc::ScriptRecord &r) {
    if (r.start < 0 || r.end < 0) return "-";
    char text[32];
    int64_t us = r.end - r.start;
    snprintf(text, sizeof text, "%lld.%03lld s", static_cast<long long>(us / 1000000),
             static_cast<long long>((us < 0 ? -us : us) % 1000000 / 1000));
    return text;
}

static std::string joined(const std::vector<std::string> &words, const char *between) {
    std::string text;
    for (const std::string &w : words) text += (text.empty() ? "" : between) + w;
    return text;
}

std::string format_rc_status_text(const rc_status_report &report) {
    std::string out = "\nInit scripts";
    // Must come before the state_found test, since read_rc_status sets state_found for an unusable
    // file too. The text ends here, while the JSON still lists the daemons found running.
    if (!report.problem.empty()) return out + ": " + report.state_path + " cannot be used: " + report.problem + "\n";
    if (!report.state_found) out += " (" + report.state_path + " is not there: velmora-rc has not run)";
    else out += " (velmora-rc's last run: level " + report.level + ", from " + report.state_path + ")";
    if (report.services.empty()) return out + ": none\n";
    // These widths have to match those of the rows below.
    out += ":\n  " + pad("name", 18) + pad("action", 8) + pad("state", 24) + pad("took", 10) + "waited for\n";
    for (const rc_service_status &s : report.services) {
        std::string state = rc_state_word(s.state);
        // The pid is shown only beside a state that rests on it; a pid file left by a stopped
        // script appears in the JSON alone.
        if (s.pid > 0 && (s.state == RC_RUNNING || s.state == RC_UNRECORDED)) state += " (pid " + std::to_string(s.pid) + ")";
        if (s.state == RC_DEAD) state += " (pid " + std::to_string(s.pid) + " gone)";
        std::string exit = s.recorded ? exit_text(s.record.exit) : "";
        if (s.state == RC_FAILED || s.state == RC_TIMED_OUT) state += exit.empty() ? "" : " (" + exit + ")";
        out += "  " + pad(s.name, 18) + pad(s.recorded ? rc::action_word(s.record.action) : "-", 8) + pad(state, 24) +
               pad(s.recorded ? took_text(s.record) : "-", 10) +
               (s.recorded && !s.record.waited.empty() ? joined(s.record.waited, ", ") : "-") + "\n";
    }
    return out;
}

// Seconds with six decimals, built from integers so that no digit is lost to floating point:
// 1500000 gives 1.500000.
static std::string json_stamp(rc::Stamp stamp) {
    if (stamp < 0) return "null";
    char text[40];
    snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(stamp / 1000000),
             static_cast<long long>(stamp % 1000000));
    return text;
}

std::string format_rc_status_json(const rc_status_report &report) {
    // The level is null for an unusable file even though "found" is true then.
    std::string out = "{\"state_file\":" + json_string(report.state_path) +
                      ",\"found\":" + (report.state_found ? "true" : "false") +
                      ",\"problem\":" + (report.problem.empty() ? std::string("null") : json_string(report.problem)) +
                      ",\"level\":" + (report.state_found && report.problem.empty() ? json_string(report.level) : std::string("null")) +
                      ",\"scripts\":[";
    for (size_t i = 0; i < report.services.size(); i++) {
        const rc_service_status &s = report.services[i];
        const rc::ScriptRecord &r = s.record;
        if (i) out += ",";
        // "state" is the judgement made here, "recorded_state" below the runner's own word; they
        // differ for a daemon that started and has since died.
        out += "{\"name\":" + json_string(s.name) + ",\"state\":" + json_string(rc_state_word(s.state));
        if (s.recorded) {
            std::string waited;
            for (const std::string &w : r.waited) waited += (waited.empty() ? "" : ",") + json_string(w);
            // "exit" and "signal" are never both set, as the record holds one kind of ending; both
            // are null when it holds none.
            out += std::string(",\"action\":") + json_string(rc::action_word(r.action)) +
                   ",\"recorded_state\":" + json_string(rc::state_word(r.state)) +
                   ",\"start\":" + json_stamp(r.start) + ",\"end\":" + json_stamp(r.end) +
                   ",\"exit\":" + (r.exit.kind == rc::ExitStatus::code ? std::to_string(r.exit.value) : "null") +
                   ",\"signal\":" + (r.exit.kind == rc::ExitStatus::signal ? std::to_string(r.exit.value) : "null") +
                   ",\"waited\":[" + waited + "]";
        } else {
            // The same members as above, so a reader of the JSON finds each key for every script.
            out += ",\"action\":null,\"recorded_state\":null,\"start\":null,\"end\":null,\"exit\":null,"
                   "\"signal\":null,\"waited\":[]";
        }
        // Without a pid "alive" is null rather than false: nothing was checked.
        out += ",\"pid_file\":" + (s.pid_file.empty() ? std::string("null") : json_string(s.pid_file)) +
               ",\"pid\":" + (s.pid > 0 ? std::to_string(s.pid) : std::string("null")) +
               ",\"alive\":" + (s.pid > 0 ? (s.alive ? "true" : "false") : "null") + "}";
    }
    return out + "]}";
}

// False has two meanings, told apart by `problem`: left as it was, the path could not be found;
// set, something is there that cannot be used. Callers should pass it in empty.
bool read_rc_state(const std::string &path, rc::StateFile *state, std::string *problem) {
    struct stat st;
    // lstat looks at a link itself, so a link to nothing counts as being there.
    if (lstat(path.c_str(), &st) != 0) return false;
    // Only a regular file: a FIFO or a device there must not hold the tool.
    if (!is_regular_file(path)) {
        *problem = "it is not a regular file";
        return false;
    }
    return rc::read_state_file(state, problem, path.c_str());
}

rc_status_report read_rc_status(const std::string &path) {
    std::vector<std::pair<std::string, std::string>> scripts;
    for (const rc::Script &script : rc::read_scripts(rc::scripts_folder)) {
        std::string text;
        // A script that cannot be read is left out; if the state file names it, its default pid
        // file is still tried.
        if (read_whole_file(std::string(rc::scripts_folder) + "/" + script.name, &text) == 0)
            scripts.emplace_back(script.name, text);
    }
    rc::StateFile state;
    std::string problem;
    bool found = read_rc_state(path, &state, &problem);
    rc_probe probe;
    probe.pid_file_text = [](const std::string &file, std::string *text) { return read_whole_file(file, text) == 0; };
    // A pid is alive while the kernel lists it, whoever owns it.
    probe.alive = [](int pid) { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; };
    // Null unless the read succeeded, so a partly filled state is not reported as the last run.
    rc_status_report report = build_rc_status(found ? &state : nullptr, scripts, probe);
    report.state_path = path;
    report.problem = problem;
    // Overrides what build_rc_status set: it saw null for an unusable file, yet that file is
    // there.
    report.state_found = found || !problem.empty();
    return report;
}
