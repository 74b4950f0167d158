// velmora units: walks the unit folders of a root (the running machine's,
// or a copy of one) for the services enabled in /etc/systemd/system/*.wants,
// leaves out those an init script serves, and prints a table line for each
// of the others that judge_unit takes, a reason for the rest.
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <map>

#include "admin/admin.h"
#include "admin/units.h"
#include "rc/plan.h"
#include "rc/scripts.h"

namespace {

constexpr char WANTS_FOLDER[] = "/etc/systemd/system";
// The distribution's tool that makes users (passwd).
constexpr char USERADD_PATH[] = "/usr/sbin/useradd";

constexpr char USAGE[] = "usage: velmora units [--install] [--root DIR]\n";

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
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

// The id of the table line that runs `program`, or that starts the unit
// `unit_name` through run-unit (a line this report suggested before), or "".
std::string table_line_of(const std::vector<table_entry> &entries, const std::string &program,
                          const std::string &unit_name) {
    for (const table_entry &t : entries) {
        if (t.fallback) continue;   // the loader's own single-user shell keeps no service
        std::string command = t.command[0] == '+' ? t.command.substr(1) : t.command;
        if (!program.empty() && first_word(command) == program) return t.id;
        std::vector<std::string> words;
        std::string problem;
        if (split_unit_command(command, &words, &problem) && words.size() == 3 && words[1] == "run-unit" &&
            words[2] == unit_name && words[0].size() >= 8 && words[0].compare(words[0].size() - 8, 8, "/velmora") == 0)
            return t.id;
    }
    return "";
}

// Whether the machine at `root` knows the user (`database` "passwd") or
// group ("group") `name`, by name or number: the running machine through
// its name service, another root by its file.
bool known_to(const std::string &root, const char *database, const std::string &name) {
    bool number = name.find_first_not_of("0123456789") == std::string::npos;
    if (root.empty()) {
        bool user = std::string(database) == "passwd";
        if (number) {
            unsigned long id = strtoul(name.c_str(), nullptr, 10);
            return user ? getpwuid(static_cast<uid_t>(id)) != nullptr : getgrgid(static_cast<gid_t>(id)) != nullptr;
        }
        return user ? getpwnam(name.c_str()) != nullptr : getgrnam(name.c_str()) != nullptr;
    }
    bool found = false;
    for_each_line(root + "/etc/" + database, 4096, [&](const std::string &line) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) return;
        if (line.compare(0, colon, name) == 0 && colon == name.size()) found = true;
        size_t id_at = line.find(':', colon + 1);   // name:password:id:
        if (number && id_at != std::string::npos && line.compare(id_at + 1, name.size() + 1, name + ":") == 0)
            found = true;
    });
    return found;
}

// Makes `user` a system user of `root` (and a group of its name), without
// a home, as the distribution's own tool makes them.
bool make_system_user(const std::string &root, const std::string &user, std::string *problem) {
    if (user.empty() || user.size() > 31 || user[0] == '-' ||
        user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-") != std::string::npos) {
        *problem = "no name for a user";
        return false;
    }
    std::vector<std::string> words = {USERADD_PATH};
    if (!root.empty()) words.insert(words.end(), {"--prefix", root});
    words.insert(words.end(), {"--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                               "/usr/sbin/nologin", "--", user});
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *problem = std::string(USERADD_PATH) + " failed";
        return false;
    }
    return true;
}

// A unit name that is a plain file name and a plain word for the shell.
bool plain_unit_name(const std::string &name) {
    if (name.empty() || name[0] == '.' || name[0] == '-') return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-' || c == '@' || c == ':'))
            return false;
    return true;
}

// Makes the folders of `path` inside `root` that a fresh root may lack.
void make_folders_of(const std::string &root, const std::string &path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir((root + path.substr(0, slash)).c_str(), 0755);
}

// What --install does with one service that it may keep with a script.
struct script_job {
    std::string name;       // the unit
    std::string wanted_by;  // the .wants folder that enables it
    unit_settings settings;
};

// Writes the scripts of `jobs` inside `root`: names written go to `out`,
// what is kept as it is and what failed to `report` / `err`. False when a
// script could not be written.
bool install_scripts(const std::string &root, const std::vector<script_job> &jobs, const script_names &scripts,
                     std::string *out, std::string *err) {
    std::vector<std::string> made_before;
    for_each_line(root + UNIT_SCRIPTS_RECORD, 4096, [&](const std::string &line) { made_before.push_back(line); });
    auto script_of = [&](const std::string &stem) -> std::string {
        for (const script_job &job : jobs)
            if (stem_of(job.name) == stem) return stem;
        return std::find(scripts.names.begin(), scripts.names.end(), stem) != scripts.names.end() ? stem : "";
    };
    bool written_all = true;
    std::string record;
    if (!jobs.empty()) make_folders_of(root, std::string(rc::scripts_folder) + "/");
    for (const script_job &job : jobs) {
        std::string stem = stem_of(job.name);
        std::string path = root + rc::scripts_folder + "/" + stem;
        std::string text = unit_init_script(script_facts_of(job.name, job.settings, job.wanted_by, script_of), VELMORA_TOOL_PATH);
        std::string old;
        bool there = read_whole_file(path, &old) == 0;
        bool before = std::find(made_before.begin(), made_before.end(), stem) != made_before.end();
        struct stat st;
        bool exists = lstat(path.c_str(), &st) == 0;
        if (!exists && before) continue;   // removed by the administrator
        // Changed since, or never made here: the administrator's.
        if (exists && (!there || old == text || !init_script_as_made(old))) continue;
        std::string temporary = path + ".velmora-new";
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fchmod(fd, 0755) == 0 && fsync(fd) == 0;
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
            *err += "velmora: cannot write " + path + ": " + strerror(errno) + "\n";
            unlink(temporary.c_str());
            written_all = false;
            continue;
        }
        *out += stem + "\n";
        if (!before) record += stem + "\n";
    }
    if (!record.empty()) {
        make_folders_of(root, UNIT_SCRIPTS_RECORD);
        int fd = open((root + UNIT_SCRIPTS_RECORD).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 || write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
            *err += std::string("velmora: cannot write ") + root + UNIT_SCRIPTS_RECORD + "\n";
            written_all = false;
        }
        if (fd >= 0) close(fd);
    }
    return written_all;
}

// The cron files of a root, in the order cron's own files come.
std::vector<std::string> cron_files(const std::string &root) {
    std::vector<std::string> files = {"/etc/crontab"};
    for (const char *folder : {"/etc/cron.d", "/etc/cron.hourly", "/etc/cron.daily", "/etc/cron.weekly", "/etc/cron.monthly"})
        for (const std::string &name : sorted_folder_names(root + folder))
            if (name[0] != '.' && name != "placeholder") files.push_back(std::string(folder) + "/" + name);
    return files;
}

// One line a timer: the cron job that stands in for it, or a line to add.
std::string timers_report(const std::string &root, const std::vector<std::string> &timers) {
    std::vector<std::pair<std::string, std::string>> crons;   // path, text
    for (const std::string &path : cron_files(root)) {
        std::string text;
        if (read_whole_file(root + path, &text) == 0) crons.emplace_back(path, text);
    }
    std::string report;
    for (const std::string &timer : timers) {
        std::string said = "#   " + shown_in_comment(timer) + ": ";
        std::string file = find_unit_file(root, timer);
        unit_settings timer_settings, service_settings;
        if (file.empty() || file == "/dev/null" || !read_unit(root, timer, file, &timer_settings)) {
            if (file != "/dev/null") report += said + "no timer file to read\n";
            continue;
        }
        std::string service = unit_value(timer_settings, "Timer.Unit");
        if (service.empty()) service = stem_of(timer) + ".service";
        std::string service_file = find_unit_file(root, service);
        if (service_file.empty() || service_file == "/dev/null" ||
            !read_unit(root, service, service_file, &service_settings)) {
            report += said + "its service " + shown_in_comment(service) + " has no file to read\n";
            continue;
        }
        std::string by;
        std::vector<std::string> programs = unit_program_names(service_settings);
        for (const auto &[path, text] : crons)
            if (by.empty() && !programs.empty() && cron_text_runs(text, programs)) by = path;
        if (!by.empty()) {
            report += said + "the cron job " + shown_in_comment(by) + " stands in\n";
            continue;
        }
        std::string problem, schedule = cron_schedule_of(timer_settings, &problem);
        unit_verdict verdict = judge_unit(service, service_settings, read_environment_files(root, service_settings));
        std::string command;
        if (verdict.convertible && !run_unit_command_for(service, &command, &problem)) verdict.convertible = false;
        if (schedule.empty() || !verdict.convertible) {
            report += said + "no cron job stands in, and none is given: " +
                      shown_in_comment(schedule.empty() ? problem : verdict.reason) + "\n";
            continue;
        }
        report += said + "no cron job stands in; a line for /etc/cron.d: " + schedule + " root " + command + "\n";
    }
    return report;
}

}  // namespace

int run_units(const std::vector<std::string> &args, std::string *out, std::string *err) {
    std::string root;
    bool install = false;
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == "--root" && i + 1 < args.size()) {
            root = args[++i];
        } else if (args[i] == "--install") {
            install = true;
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
    std::vector<std::string> not_services, timers;
    for (const std::string &folder : sorted_folder_names(wants_root)) {
        if (!ends_with(folder, ".wants")) continue;
        for (const std::string &name : sorted_folder_names(wants_root + "/" + folder)) {
            if (ends_with(name, ".service")) {
                if (!enabled.count(name)) enabled[name] = folder;
            } else if (ends_with(name, ".timer")) {
                if (std::find(timers.begin(), timers.end(), name) == timers.end()) timers.push_back(name);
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
    std::vector<script_job> jobs;
    for (const auto &unit : enabled) {
        // Named copies: the lambda below may not capture structured bindings
        // under every compiler the project builds with.
        const std::string &name = unit.first, &folder = unit.second;
        std::string link = std::string(WANTS_FOLDER) + "/" + folder + "/" + name;
        std::string file = find_unit_file(root, name);
        if (file.empty()) file = resolve_in_root(root, link);
        auto leave = [&](const std::string &why) {
            left += "#   " + shown_in_comment(name) + ": " + shown_in_comment(why) + "\n";
            left_count++;
        };
        if (file == "/dev/null") continue;   // masked: not started, nothing to keep
        if (file.empty()) {
            leave("the link " + link + " leads to no unit file");
            continue;
        }
        unit_settings settings;
        if (!read_unit(root, name, file, &settings)) {
            leave("cannot read " + file);
            continue;
        }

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
        // A script made from this unit before is made again from the unit
        // as it is now, while nobody changed it.
        std::string script_text;
        bool remake = install && script == stem_of(name) &&
                      read_whole_file(root + rc::scripts_folder + "/" + script, &script_text) == 0 &&
                      init_script_as_made(script_text);
        if (!script.empty() && !remake) {
            served += "#   " + shown_in_comment(name) + ": " + rc::scripts_folder + "/" + shown_in_comment(script) + "\n";
            continue;
        }

        // A table line of the same program keeps it already, whatever the
        // unit's type (a forking daemon the administrator runs in the
        // foreground, for instance).
        std::string kept_by = table_line_of(table.entries, unit_program(settings), name);
        if (!kept_by.empty()) {
            served += "#   " + shown_in_comment(name) + ": the table's line \"" + kept_by + "\"\n";
            continue;
        }

        unit_verdict verdict = judge_unit(name, settings, read_environment_files(root, settings));
        std::string command, problem;
        bool made = verdict.through_run_unit ? run_unit_command_for(name, &command, &problem)
                                             : table_command_for(verdict.words, &command, &problem);
        if (verdict.convertible && !made) {
            verdict.convertible = false;
            verdict.reason = problem;
        }
        // A unit's own user is made with its script.
        if (verdict.convertible && verdict.dynamic_user && !known_to(root, "passwd", verdict.user)) {
            std::string problem;
            if (!install) {
                verdict.convertible = false;
                verdict.reason = "runs as a user made for it (DynamicUser=): 'velmora units --install' makes the system user " +
                                 verdict.user;
            } else if (!make_system_user(root, verdict.user, &problem)) {
                verdict.convertible = false;
                verdict.reason = "cannot make the system user " + verdict.user + " (DynamicUser=): " + problem;
            }
        }
        // run-unit would fail at every start for a user the machine lacks.
        for (const auto &[who, database, key] : {std::tuple{verdict.user, "passwd", "User="},
                                                 std::tuple{verdict.group, "group", "Group="}}) {
            if (!verdict.convertible || !verdict.through_run_unit || who.empty() || known_to(root, database, who))
                continue;
            verdict.convertible = false;
            verdict.reason = "runs as " + who + " (" + key + "), which /etc/" + database + " does not name";
        }
        if (verdict.convertible && install && !plain_unit_name(name)) {
            verdict.convertible = false;
            verdict.reason = "its name is no plain file name for a script";
        }
        if (!verdict.convertible) {
            leave(verdict.reason);
            continue;
        }
        if (install) {
            jobs.push_back({name, folder, settings});
            continue;
        }
        std::string id = table_id_for(name, taken);
        taken.push_back(id);
        lines += "\n# " + shown_in_comment(name) + " (" + shown_in_comment(file) + ")\n";
        for (const std::string &note : verdict.notes) lines += "#   " + note + "\n";
        // A oneshot runs once per boot, while the levels' entries start.
        lines += verdict.oneshot ? id + "::boot:" + command + "\n" : id + ":2345:respawn:" + command + "\n";
        convertible++;
    }

    if (install) {
        // The names of the scripts written, for update-rc.d; the report
        // is what `velmora units` then prints.
        return install_scripts(root, jobs, scripts, out, err) ? ADMIN_OK : ADMIN_REJECTED;
    }
    *out += "# Services enabled in " + shown_in_comment(wants_root) + " without an init script\n";
    *out += "# " + std::to_string(convertible) + " with a table line, " + std::to_string(left_count) + " left out\n";
    *out += lines;
    if (!left.empty()) *out += "\n# Left out:\n" + left;
    if (!served.empty()) *out += "\n# Kept already, by:\n" + served;
    if (!timers.empty()) *out += "\n# Enabled timers:\n" + timers_report(root, timers);
    if (!not_services.empty()) {
        *out += "\n# Enabled units that are no services or timers, not kept:\n#  ";
        for (const std::string &n : not_services) *out += " " + shown_in_comment(n);
        *out += "\n";
    }
    return ADMIN_OK;
}
