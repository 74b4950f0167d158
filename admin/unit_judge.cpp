// Whether one table line (respawn, levels 2345) starts a unit's service as
// the service manager would: which settings decide that it cannot, which
// ones the line silently does without (ordering, restart policy, the stop
// and reload commands) and which it drops with a note for the reader.
#include <algorithm>

#include "admin/units.h"

namespace {

// Settings a respawn line does without and nobody misses: descriptions,
// ordering against other units, the restart and stop policy that the
// respawn action and pid 1's TERM/KILL take over, and the bookkeeping of
// the service manager itself.
const char *const IGNORED[] = {
    "Unit.Description", "Unit.Documentation", "Unit.After", "Unit.Before", "Unit.Wants",
    "Unit.DefaultDependencies", "Unit.StartLimitIntervalSec", "Unit.StartLimitInterval", "Unit.StartLimitBurst",
    "Unit.SourcePath", "Unit.RefuseManualStart", "Unit.RefuseManualStop", "Unit.AllowIsolate",
    "Unit.IgnoreOnIsolate", "Unit.JobTimeoutSec", "Unit.CollectMode", "Unit.StopWhenUnneeded",
    "Service.Type", "Service.ExecStart", "Service.ExecReload", "Service.ExecStop", "Service.Restart",
    "Service.RestartSec", "Service.RestartPreventExitStatus", "Service.RestartForceExitStatus",
    "Service.SuccessExitStatus", "Service.TimeoutSec", "Service.TimeoutStartSec", "Service.TimeoutStopSec",
    "Service.TimeoutAbortSec", "Service.KillMode", "Service.KillSignal", "Service.FinalKillSignal",
    "Service.SendSIGKILL", "Service.SendSIGHUP", "Service.NotifyAccess", "Service.WatchdogSec",
    "Service.IgnoreSIGPIPE", "Service.GuessMainPID", "Service.PIDFile", "Service.Slice", "Service.Delegate",
    "Service.TasksMax", "Service.BusName", "Service.OOMPolicy", "Service.FileDescriptorStoreMax",
    "Service.Environment", "Service.EnvironmentFile", "Service.User", "Service.Group", "Service.RemainAfterExit",
    "Service.DynamicUser",
};

// Settings with which the line would start something else than the
// service manager starts, each with the reason given.
struct blocker {
    const char *key;
    const char *reason;
};
const blocker BLOCKERS[] = {
    {"Service.ExecStartPre", "runs a command before the start (ExecStartPre=)"},
    {"Service.ExecStartPost", "runs a command after the start (ExecStartPost=)"},
    {"Service.ExecCondition", "runs a condition command first (ExecCondition=)"},
    {"Service.WorkingDirectory", "runs in another folder (WorkingDirectory=)"},
    {"Service.RootDirectory", "runs in another root (RootDirectory=)"},
    {"Service.RootImage", "runs in another root (RootImage=)"},
    {"Service.StandardInput", "reads a given standard input (StandardInput=)"},
};

// The folders the service manager makes before the start, by setting: the
// base folder of its relative paths and the setting of their mode.
struct folder_kind {
    const char *key;
    const char *mode_key;
    const char *base;
    bool for_user;   // owned by the unit's user (the configuration is root's)
};
const folder_kind FOLDER_KINDS[] = {
    {"Service.RuntimeDirectory", "Service.RuntimeDirectoryMode", "/run", true},
    {"Service.StateDirectory", "Service.StateDirectoryMode", "/var/lib", true},
    {"Service.CacheDirectory", "Service.CacheDirectoryMode", "/var/cache", true},
    {"Service.LogsDirectory", "Service.LogsDirectoryMode", "/var/log", true},
    {"Service.ConfigurationDirectory", "Service.ConfigurationDirectoryMode", "/etc", false},
};

// Dependencies that make the start of this unit wait for, or go with,
// another unit.
const char *const HARD_DEPENDENCIES[] = {"Unit.Requires", "Unit.Requisite", "Unit.BindsTo", "Unit.PartOf",
                                         "Unit.Upholds"};

bool listed(const char *const *list, size_t count, const std::string &key) {
    return std::find_if(list, list + count, [&](const char *k) { return key == k; }) != list + count;
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether run-unit carries `key` over: the folders and their modes, and
// the capabilities (which a command run as root has anyway).
bool run_unit_setting(const std::string &key) {
    if (key == "Service.AmbientCapabilities") return true;
    for (const folder_kind &kind : FOLDER_KINDS)
        if (key == kind.key || key == kind.mode_key) return true;
    return false;
}

bool is_root(const std::string &user) { return user.empty() || user == "root" || user == "0"; }

unit_verdict left_out(unit_verdict verdict, const std::string &reason) {
    verdict.convertible = false;
    verdict.reason = reason;
    return verdict;
}

// A relative folder path the service manager accepts: no empty, "." or
// ".." part, so that it stays below its base folder. A ':' would ask for a
// link besides the folder, which run-unit does not make.
bool plain_relative_path(const std::string &path, std::string *problem) {
    if (path.empty() || path[0] == '/' || path.back() == '/' || path.find("//") != std::string::npos) {
        *problem = "'" + path + "' is no relative path";
        return false;
    }
    if (path.find(':') != std::string::npos) {
        *problem = "'" + path + "' asks for a link beside the folder";
        return false;
    }
    for (const std::string &part : {std::string("."), std::string("..")}) {
        std::string padded = "/" + path + "/";
        if (padded.find("/" + part + "/") != std::string::npos) {
            *problem = "'" + path + "' leaves its base folder";
            return false;
        }
    }
    return true;
}

// A mode of a *DirectoryMode= setting: three or four octal digits.
bool folder_mode(const std::string &text, unsigned *mode) {
    if (text.size() < 3 || text.size() > 4) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '7') return false;
        value = value * 8 + static_cast<unsigned>(c - '0');
    }
    *mode = value;
    return true;
}

// The folders the unit's settings name; false with `problem` for one that
// run-unit cannot make as the service manager would.
bool unit_folders(const unit_settings &settings, std::vector<unit_folder> *folders, std::string *problem) {
    for (const folder_kind &kind : FOLDER_KINDS) {
        std::string setting = std::string(kind.key + 8) + "=";
        unsigned mode = 0755;
        std::string mode_text = unit_value(settings, kind.mode_key);
        if (!mode_text.empty() && !folder_mode(mode_text, &mode)) {
            *problem = std::string(kind.mode_key + 8) + "=" + mode_text + " is no mode";
            return false;
        }
        for (const std::string &value : unit_values(settings, kind.key)) {
            for (const std::string &path : unit_words(value)) {
                if (!plain_relative_path(path, problem)) {
                    *problem = setting + ": " + *problem;
                    return false;
                }
                folders->push_back({std::string(kind.base) + "/" + path, mode, kind.for_user});
            }
        }
    }
    return true;
}

// AmbientCapabilities= by their names without "cap_" ("CAP_SYS_TIME" is
// "sys_time"); false for the inverted form ('~'), which names the ones not
// granted.
bool ambient_capabilities(const unit_settings &settings, std::vector<std::string> *names, std::string *problem) {
    for (const std::string &value : unit_values(settings, "Service.AmbientCapabilities")) {
        for (const std::string &word : unit_words(value)) {
            std::string name;
            for (char c : word) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (name.rfind("cap_", 0) == 0) name.erase(0, 4);
            bool plain = !name.empty();
            for (char c : name) plain = plain && ((c >= 'a' && c <= 'z') || c == '_');
            if (!plain) {
                *problem = "AmbientCapabilities=" + value + " is not a list of capabilities granted";
                return false;
            }
            if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
        }
    }
    return true;
}

unit_verdict judge(const std::string &unit_name, const unit_settings &settings,
                   const std::vector<environment_file> &files) {
    unit_verdict verdict;
    verdict.env_files = unit_values(settings, "Service.EnvironmentFile");

    std::string type = unit_value(settings, "Service.Type");
    // A bus daemon (dbus) stays in the foreground as a simple one does; the
    // bus name it takes only tells the service manager when it is ready.
    if (!type.empty() && type != "simple" && type != "exec" && type != "notify" && type != "dbus" && type != "oneshot")
        return left_out(verdict, "Type=" + type + " is not a process that stays in the foreground");
    // A oneshot runs to its end at each start; its init script (or a boot
    // line) runs it once per boot.
    verdict.oneshot = type == "oneshot";
    std::vector<std::string> starts = unit_values(settings, "Service.ExecStart");
    if (starts.size() != 1)
        return left_out(verdict, starts.empty() ? "it has no ExecStart=" : "it has several ExecStart= lines");
    // The user, group, folders and capabilities that run-unit prepares.
    std::string problem;
    verdict.user = unit_value(settings, "Service.User");
    verdict.group = unit_value(settings, "Service.Group");
    if (is_root(verdict.user)) verdict.user.clear();
    if (is_root(verdict.group)) verdict.group.clear();
    // A user made for the unit is, here, a system user of its own, made
    // once: named by User= or after the unit, its group after it too.
    std::string dynamic = unit_value(settings, "Service.DynamicUser");
    verdict.dynamic_user = dynamic == "yes" || dynamic == "true" || dynamic == "on" || dynamic == "1";
    if (verdict.dynamic_user) {
        if (verdict.user.empty()) verdict.user = unit_name.substr(0, unit_name.rfind('.'));
        if (verdict.group.empty()) verdict.group = verdict.user;
    }
    for (const std::string &who : {verdict.user, verdict.group})
        if (who.find_first_of(" \t%$") != std::string::npos) return left_out(verdict, "runs as '" + who + "'");
    if (!unit_folders(settings, &verdict.folders, &problem) ||
        !ambient_capabilities(settings, &verdict.capabilities, &problem))
        return left_out(verdict, problem);
    for (const blocker &b : BLOCKERS) {
        std::string value = unit_value(settings, b.key);
        if (value.empty() || (std::string(b.key) == "Service.DynamicUser" && (value == "no" || value == "false")))
            continue;
        if (std::string(b.key) == "Service.StandardInput" && value == "null") continue;
        // The root folder is where pid 1 and the keeper run a service anyway.
        if (std::string(b.key) == "Service.WorkingDirectory" && (value == "/" || value == "-/")) continue;
        return left_out(verdict, b.reason);
    }
    for (const char *key : HARD_DEPENDENCIES) {
        for (const std::string &value : unit_values(settings, key)) {
            for (const std::string &unit : unit_words(value)) {
                if (ends_with(unit, ".target")) continue;
                if (ends_with(unit, ".socket")) {
                    verdict.notes.push_back(std::string(key + 5) + "=" + unit +
                                            ": the line passes no socket, the daemon must open its own");
                    continue;
                }
                return left_out(verdict, "depends on " + unit + " (" + std::string(key + 5) + "=)");
            }
        }
    }

    // The command: prefix characters, specifiers, words, variables.
    std::string line = starts[0];
    bool expand = true, plus = false;
    size_t prefix = 0, bangs = 0;
    while (prefix < line.size() && std::string("-@:+!").find(line[prefix]) != std::string::npos) {
        if (line[prefix] == '@') return left_out(verdict, "ExecStart= gives the program another name ('@')");
        if (line[prefix] == ':') expand = false;
        if (line[prefix] == '+') plus = true;
        if (line[prefix] == '!') bangs++;
        prefix++;
    }
    if (plus || bangs == 1) verdict.credentials = CREDENTIALS_ROOT;
    else if (bangs == 2) verdict.credentials = CREDENTIALS_ROOT_WITHOUT_AMBIENT;
    else if (bangs > 2) return left_out(verdict, "ExecStart= has an unknown prefix ('" + line.substr(0, prefix) + "')");
    // A line of its own runs the command as root, which is what the unit
    // asks for when no user is named or the prefix keeps root's
    // credentials; else run-unit switches them. The folders need run-unit
    // in any case.
    bool other_user = !verdict.user.empty() || !verdict.group.empty();
    verdict.through_run_unit = !verdict.folders.empty() || (other_user && verdict.credentials != CREDENTIALS_ROOT);
    std::string text;
    if (!expand_unit_specifiers(line.substr(prefix), unit_name, &text, &problem))
        return left_out(verdict, "ExecStart=: " + problem);
    std::vector<std::string> words;
    if (!split_unit_command(text, &words, &problem)) return left_out(verdict, "ExecStart=: " + problem);

    unit_environment environment;
    for (const std::string &value : unit_values(settings, "Service.Environment")) {
        std::string resolved;
        std::vector<std::string> assignments;
        if (!expand_unit_specifiers(value, unit_name, &resolved, &problem) ||
            !split_unit_command(resolved, &assignments, &problem))
            return left_out(verdict, "Environment=: " + problem);
        for (const std::string &a : assignments) {
            size_t equals = a.find('=');
            if (equals == std::string::npos || equals == 0) return left_out(verdict, "Environment=: '" + a + "' is no NAME=VALUE");
            environment.emplace_back(a.substr(0, equals), a.substr(equals + 1));
        }
    }
    size_t from_files = environment.size();   // the files' variables come after, and override
    std::vector<std::string> unreadable;
    for (const environment_file &f : files) {
        if (!f.read) {
            if (!f.optional) unreadable.push_back(f.path);
            continue;
        }
        std::vector<std::pair<std::string, std::string>> variables;
        if (!parse_environment_text(f.text, &variables, &problem))
            return left_out(verdict, f.path + " is not an environment file the line can use: " + problem);
        environment.insert(environment.end(), variables.begin(), variables.end());
    }
    if (!unreadable.empty())
        return left_out(verdict, "cannot read " + unreadable[0] + ", which the service manager requires (EnvironmentFile=)");

    std::vector<std::string> used;
    if (expand) {
        std::vector<std::string> expanded;
        if (!expand_unit_variables(words, environment, &expanded, &used, &problem))
            return left_out(verdict, "ExecStart=: " + problem);
        words = expanded;
    }
    for (const std::string &name : used) {
        bool set = false;
        for (const auto &[k, v] : environment) set = set || k == name;
        if (!set && std::find(verdict.notes.begin(), verdict.notes.end(), "$" + name + " is set nowhere: empty") ==
                        verdict.notes.end())
            verdict.notes.push_back("$" + name + " is set nowhere: empty");
        for (size_t k = environment.size(); k-- > 0;) {
            if (environment[k].first != name) continue;
            const std::string &value = environment[k].second;
            if (value.find('$') != std::string::npos || value.find('`') != std::string::npos)
                return left_out(verdict, "$" + name + " holds '" + value + "', which may be meant for a shell");
            if (k >= from_files && !verdict.through_run_unit)
                verdict.notes.push_back("$" + name + " is taken as it is now: '" + value + "'");
            break;
        }
    }
    std::string unused;
    for (size_t k = 0; k < environment.size(); k++) {
        const std::string &name = environment[k].first;
        if (std::find(used.begin(), used.end(), name) != used.end()) continue;
        bool later = false;
        for (size_t m = k + 1; m < environment.size(); m++) later = later || environment[m].first == name;
        if (!later) unused += (unused.empty() ? "" : " ") + name;
    }
    // run-unit hands the process its environment, read at each start.
    if (verdict.through_run_unit) verdict.environment = environment;
    else if (!unused.empty()) verdict.notes.push_back("not in the process's environment: " + unused);
    if (words.empty()) return left_out(verdict, "ExecStart= is empty once its variables are replaced");

    // Whatever else the unit sets, the line does not carry over: said, so
    // that the reader can judge.
    for (const auto &[key, value] : settings.entries) {
        if (key.rfind("Install.", 0) == 0 || listed(IGNORED, std::size(IGNORED), key)) continue;
        if (listed(HARD_DEPENDENCIES, std::size(HARD_DEPENDENCIES), key)) continue;
        if (run_unit_setting(key)) continue;
        if (key == "Unit.Conflicts" && value == "shutdown.target") continue;
        if (key.rfind("Unit.Condition", 0) == 0 || key.rfind("Unit.Assert", 0) == 0) {
            verdict.notes.push_back("not checked: " + key.substr(5) + "=" + value);
            continue;
        }
        verdict.notes.push_back("not carried over: " + key.substr(key.find('.') + 1) + "=" + value);
    }
    if (verdict.through_run_unit) {
        // What run-unit does at each start, first, for the reader.
        std::string as = verdict.user.empty() ? "root" : verdict.user;
        if (!verdict.group.empty()) as += ":" + verdict.group;
        if (verdict.credentials == CREDENTIALS_ROOT) as = "root (the '+' or '!' prefix)";
        std::string did = "velmora run-unit starts it as " + as;
        if (verdict.credentials != CREDENTIALS_ROOT && !verdict.user.empty() && !verdict.capabilities.empty()) {
            did += " with";
            for (const std::string &c : verdict.capabilities) did += " " + c;
        }
        if (!verdict.folders.empty()) {
            did += ", making";
            for (const unit_folder &f : verdict.folders) did += " " + f.path;
        }
        verdict.notes.insert(verdict.notes.begin(), did);
    }
    verdict.words = words;
    verdict.convertible = true;
    return verdict;
}

}  // namespace

unit_verdict judge_unit(const std::string &unit_name, const unit_settings &settings,
                        const std::vector<environment_file> &files) {
    // The texts quote words and values, which may hold any character.
    unit_verdict verdict = judge(unit_name, settings, files);
    verdict.reason = shown_in_comment(verdict.reason);
    for (std::string &note : verdict.notes) note = shown_in_comment(note);
    return verdict;
}
