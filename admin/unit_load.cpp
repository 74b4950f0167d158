// Reading a root's units as the service manager finds them: the unit
// folders searched in order, links followed inside the root, the drop-ins
// applied after the file, the environment files read. Shared by the report
// (units.cpp) and the start of one unit (run_unit.cpp).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <map>

#include "admin/admin.h"
#include "admin/units.h"

namespace {

// Where unit files are looked for, the first one found winning, as the
// service manager searches them.
const char *const UNIT_FOLDERS[] = {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"};
constexpr int LINK_DEPTH = 8;

bool ends_with(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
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
            for (const std::string &f : sorted_folder_names(root + dir))
                if (ends_with(f, ".conf") && !by_name.count(f)) by_name[f] = root + dir + "/" + f;
        }
        for (const auto &[f, path] : by_name) files.push_back(path);
    }
    return files;
}

}  // namespace

std::vector<std::string> sorted_folder_names(const std::string &path) {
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

bool read_unit(const std::string &root, const std::string &name, const std::string &file, unit_settings *settings) {
    std::string text;
    if (read_whole_file(root + file, &text) != 0) return false;
    parse_unit_text(text, settings);
    for (const std::string &drop_in : drop_in_files(root, name))
        if (read_whole_file(drop_in, &text) == 0) parse_unit_text(text, settings);
    return true;
}

std::vector<environment_file> read_environment_files(const std::string &root, const unit_settings &settings) {
    std::vector<environment_file> files;
    for (const std::string &value : unit_values(settings, "Service.EnvironmentFile")) {
        environment_file f;
        f.optional = value[0] == '-';
        f.path = f.optional ? value.substr(1) : value;
        f.read = read_whole_file(root + f.path, &f.text) == 0;
        files.push_back(f);
    }
    return files;
}

bool load_startable_unit(const std::string &name, unit_settings *settings, unit_verdict *verdict, std::string *why) {
    std::string file = find_unit_file("", name);
    if (file.empty() || file == "/dev/null" || !read_unit("", name, file, settings)) {
        *why = file == "/dev/null" ? "the unit is masked" : "no unit file to read";
        return false;
    }
    *verdict = judge_unit(name, *settings, read_environment_files("", *settings));
    *why = verdict->reason;
    return verdict->convertible;
}
