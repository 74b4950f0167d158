// velmora units: walks the unit folders of a root (the running machine's,
// or a copy of one) for the services enabled in /etc/systemd/system/*.wants,
// leaves out those an init script serves, and prints a table line for each
// of the others that judge_unit takes, a reason for the rest.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include "admin/admin.h"
#include "admin/units.h"
#include "rc/plan.h"
#include "rc/scripts.h"

namespace {

// Where unit files are looked for, the first one found winning, as the
// service manager searches them.
const char *const UNIT_FOLDERS[] = {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};
constexpr char WANTS_FOLDER[] = "/etc/systemd/system";
constexpr int LINK_DEPTH = 8;

constexpr char USAGE[] = "usage: velmora units [--root DIR]\n";

std::vector<std::string> folder_names(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir) return names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Follows the links at `path` (a path inside the root, without it) with
// absolute targets taken inside the root too. The last path, inside the
// root; "/dev/null" for a masked unit, "" when a link leads nowhere.
std::string resolve_in_root(const std::string &root, std::string path) {
    for (int depth = 0; depth < LINK_DEPTH; depth++) {
        if (path == "/dev/null") return path;
        char target[PATH_MAX];
        ssize_t got = readlink((root + path).c_str(), target, sizeof target - 1);
        if (got < 0) {
            struct stat st;
            return stat((root + path).c_str(), &st) == 0 ? path : "";
        }
        target[got] = '\0';
        std::string next = target;
        path = next[0] == '/' ? next : path.substr(0, path.rfind('/') + 1) + next;
    }
    return "";
}

// The unit's file (inside the root) by its name, the template's for an
// instance; "/dev/null" when masked, "" when there is none.
std::string find_unit_file(const std::string &root, const std::string &name) {
    std::vector<std::string> names = {name};
    size_t at = name.find('@'), dot = name.rfind('.');
    if (at != std::string::npos && dot != std::string::npos && dot > at + 1)
        names.push_back(name.substr(0, at + 1) + name.substr(dot));
    for (const std::string &n : names) {
        for (const char *folder : UNIT_FOLDERS) {
            std::string path = std::string(folder) + "/" + n;
            struct stat st;
            if (lstat((root + path).c_str(), &st) != 0) continue;
            return resolve_in_root(root, path);
        }
    }
    return "";
}

// The drop-ins of a unit: NAME.d/*.conf in every unit folder (and the
// template's for an instance), a file in an earlier folder hiding one of
// the same name in a later folder, applied in the order of their names.
std::vector<std::string> drop_in_files(const std::string &root, const std::string &name) {
    std::vector<std::string> stems = {name};
    size_t at = name.find('@'), dot = name.rfind('.');
    if (at != std::string::npos && dot != std::string::npos && dot > at + 1)
        stems.insert(stems.begin(), name.substr(0, at + 1) + name.substr(dot));
    std::vector<std::string> files;
    for (const std::string &stem : stems) {
        std::map<std::string, std::string> by_name;
        for (const char *folder : UNIT_FOLDERS) {
            std::string dir = std::string(folder) + "/" + stem + ".d";
            for (const std::string &f : folder_names(root + dir))
                if (ends_with(f, ".conf") && !by_name.count(f)) by_name[f] = root + dir + "/" + f;
        }
        for (const auto &[f, path] : by_name) files.push_back(path);
    }
    return files;
}

struct script_names {
    std::vector<std::string> names;   // file names and Provides words
    std::vector<std::string> owner;   // the script of each
};

script_names read_scripts(const std::string &root) {
    script_names scripts;
    for (const rc::Script &s : rc::read_scripts((root + rc::scripts_folder).c_str())) {
        scripts.names.push_back(s.name);
        scripts.owner.push_back(s.name);
        for (const std::string &p : s.header.provides) {
            scripts.names.push_back(p);
            scripts.owner.push_back(s.name);
        }
    }
    return scripts;
}

// The script that serves `names` (unit names without ".service"), or "".
std::string serving_script(const script_names &scripts, const std::vector<std::string> &names) {
    for (const std::string &n : names)
        for (size_t k = 0; k < scripts.names.size(); k++)
            if (scripts.names[k] == n) return scripts.owner[k];
    return "";
}

std::string stem_of(const std::string &unit) { return unit.substr(0, unit.rfind('.')); }

std::string first_word(const std::string &command) {
    size_t end = command.find_first_of(" \t");
    return command.substr(0, end);
}

// The program the unit's (first) ExecStart runs, or "".
std::string unit_program(const unit_settings &settings) {
    std::vector<std::string> starts = unit_values(settings, "Service.ExecStart"), words;
    if (starts.empty()) return "";
    std::string line = starts[0], problem;
    line.erase(0, line.find_first_not_of("-@:+!"));
    if (!split_unit_command(line, &words, &problem) || words.empty()) return "";
    return words[0];
}

// The id of the table line that runs `program`, or "".
std::string table_line_of(const std::vector<table_entry> &entries, const std::string &program) {
    if (program.empty()) return "";
    for (const table_entry &t : entries)
        if (first_word(t.command[0] == '+' ? t.command.substr(1) : t.command) == program) return t.id;
    return "";
}

}  // namespace

int run_units(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::string root;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--root" && i + 1 < args.size()) {
            root = args[++i];
        } else {
            *err += USAGE;
            return ADMIN_UNREADABLE;
        }
    }
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string wants_root = root + WANTS_FOLDER;
    struct stat st;
    if (stat(wants_root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *err += "velmora: cannot read " + wants_root + "\n";
        return ADMIN_UNREADABLE;
    }

    // The enabled services, each once, with the target that wants it.
    std::map<std::string, std::string> enabled;   // unit name -> wanting folder
    std::vector<std::string> not_services;
    for (const std::string &folder : folder_names(wants_root)) {
        if (!ends_with(folder, ".wants")) continue;
        for (const std::string &name : folder_names(wants_root + "/" + folder)) {
            if (ends_with(name, ".service")) {
                if (!enabled.count(name)) enabled[name] = folder;
            } else if (std::find(not_services.begin(), not_services.end(), name) == not_services.end()) {
                not_services.push_back(name);
            }
        }
    }

    table_report table = read_table_report(root + ADMIN_INITTAB_PATH);
    std::vector<std::string> taken;
    for (const table_entry &t : table.entries) taken.push_back(t.id);
    script_names scripts = read_scripts(root);

    std::string lines, served, left;
    int convertible = 0, left_count = 0;
    for (const auto &[name, folder] : enabled) {
        std::string link = std::string(WANTS_FOLDER) + "/" + folder + "/" + name;
        std::string file = find_unit_file(root, name);
        if (file.empty()) file = resolve_in_root(root, link);
        auto leave = [&](const std::string &why) {
            left += "#   " + name + ": " + why + "\n";
            left_count++;
        };
        if (file == "/dev/null") continue;   // masked: not started, nothing to keep
        if (file.empty()) {
            leave("the link " + link + " leads to no unit file");
            continue;
        }
        unit_settings settings;
        std::string text;
        if (read_whole_file(root + file, &text) != 0) {
            leave("cannot read " + file);
            continue;
        }
        parse_unit_text(text, &settings);
        for (const std::string &drop_in : drop_in_files(root, name))
            if (read_whole_file(drop_in, &text) == 0) parse_unit_text(text, &settings);

        std::vector<std::string> names = {stem_of(name)};
        for (const std::string &alias : unit_values(settings, "Install.Alias")) {
            size_t b = 0;
            while (b < alias.size()) {
                size_t e = alias.find_first_of(" \t", b);
                if (e == std::string::npos) e = alias.size();
                if (e > b) names.push_back(stem_of(alias.substr(b, e - b)));
                b = e + 1;
            }
        }
        std::string script = serving_script(scripts, names);
        if (!script.empty()) {
            served += "#   " + name + ": " + rc::scripts_folder + "/" + script + "\n";
            continue;
        }

        // A table line of the same program keeps it already, whatever the
        // unit's type (a forking daemon the administrator runs in the
        // foreground, for instance).
        std::string kept_by = table_line_of(table.entries, unit_program(settings));
        if (!kept_by.empty()) {
            served += "#   " + name + ": the table's line \"" + kept_by + "\"\n";
            continue;
        }

        std::vector<environment_file> files;
        for (const std::string &value : unit_values(settings, "Service.EnvironmentFile")) {
            environment_file f;
            f.optional = value[0] == '-';
            f.path = f.optional ? value.substr(1) : value;
            f.read = read_whole_file(root + f.path, &f.text) == 0;
            files.push_back(f);
        }
        unit_verdict verdict = judge_unit(name, settings, files);
        std::string command, problem;
        if (verdict.convertible && !table_command_for(verdict.words, &command, &problem)) {
            verdict.convertible = false;
            verdict.reason = problem;
        }
        if (!verdict.convertible) {
            leave(verdict.reason);
            continue;
        }
        std::string id = table_id_for(name, taken);
        taken.push_back(id);
        lines += "\n# " + name + " (" + file + ")\n";
        for (const std::string &note : verdict.notes) lines += "#   " + note + "\n";
        lines += id + ":2345:respawn:" + command + "\n";
        convertible++;
    }

    *out += "# Services enabled in " + wants_root + " without an init script\n";
    *out += "# " + std::to_string(convertible) + " with a table line, " + std::to_string(left_count) + " left out\n";
    *out += lines;
    if (!left.empty()) *out += "\n# Left out:\n" + left;
    if (!served.empty()) *out += "\n# Kept already, by:\n" + served;
    if (!not_services.empty()) {
        *out += "\n# Enabled units that are no services, not kept:\n#  ";
        for (const std::string &n : not_services) *out += " " + n;
        *out += "\n";
    }
    return left_count ? ADMIN_REJECTED : ADMIN_OK;
}
