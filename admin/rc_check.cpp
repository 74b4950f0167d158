// velmora check's part for the init scripts: the runner's own header
// parser, facility map and graph over the machine's scripts and links, so
// that what the check reports is what velmora-rc will meet at boot and on
// each level change.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "admin/rc_view.h"
#include "rc/graph.h"
#include "rc/plan.h"

namespace {

// The folders in the order a machine goes through them.
const char *const LEVELS[] = {"S", "1", "2", "3", "4", "5", "0", "6"};

const std::vector<std::string> *entries_of(const rc_tree &tree, const std::string &level) {
    for (const auto &[l, entries] : tree.link_folders)
        if (l == level) return &entries;
    return nullptr;
}

const rc::Script *script_named(const rc_tree &tree, const std::string &name) {
    for (const rc::Script &s : tree.scripts)
        if (s.name == name) return &s;
    return nullptr;
}

std::vector<rc::Script> scripts_named(const rc_tree &tree, const std::vector<std::string> &names) {
    std::vector<rc::Script> out;
    for (const std::string &n : names)
        if (const rc::Script *s = script_named(tree, n)) out.push_back(*s);
    return out;
}

std::string folder_name(const std::string &level) {
    std::string path = rc::links_folder(level);
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

rc_check check_rc_tree(const rc_tree &tree) {
    rc_check check;
    if (!tree.scripts_found && tree.link_folders.empty()) return check;
    if (!tree.map_found)
        check.problems.push_back(std::string(rc::facilities_path) + " cannot be read: no $facility is known");
    for (const std::string &p : tree.map.problems) check.problems.push_back(std::string(rc::facilities_path) + ": " + p);
    for (const rc::Script &s : tree.scripts)
        for (const std::string &p : s.header.problems)
            check.problems.push_back(std::string(rc::scripts_folder) + "/" + s.name + ": " + p);

    // Each graph report once, with the folders whose run meets it.
    std::vector<std::pair<std::string, std::string>> reports;   // message, folders
    auto report = [&](const std::string &folder, const std::string &message) {
        for (auto &[m, folders] : reports) {
            if (m != message) continue;
            folders += " " + folder;
            return;
        }
        reports.emplace_back(message, folder);
    };
    std::vector<std::string> boot_started;
    std::vector<std::string> linked;   // scripts any folder names
    for (const char *level : LEVELS) {
        const std::vector<std::string> *entries = entries_of(tree, level);
        if (!entries) continue;
        std::string folder = folder_name(level);
        for (const std::string &entry : *entries) {
            char kind = 0;
            std::string name;
            if (!rc::parse_link_name(entry, &kind, &name)) continue;
            linked.push_back(name);
            if (!script_named(tree, name))
                check.problems.push_back(rc::links_folder(level) + "/" + entry + ": no script " +
                                         rc::scripts_folder + "/" + name);
        }
        rc::LevelLinks links = rc::links_from_entries(*entries);
        bool down = std::string(level) == "0" || std::string(level) == "6";
        std::vector<std::string> acted = down ? links.stop : links.start;
        std::vector<rc::Script> stage = scripts_named(tree, acted);
        std::vector<rc::Script> earlier = std::string(level) == "S" || down ? std::vector<rc::Script>()
                                                                           : scripts_named(tree, boot_started);
        rc::Graph graph = rc::build_graph(down ? rc::Action::stop : rc::Action::start, stage, earlier, tree.map);
        for (const std::string &m : graph.reports) report(folder, m);
        if (std::string(level) == "S") boot_started = links.start;
        check.summary.push_back(folder + ": starts " + std::to_string(links.start.size()) + ", stops " +
                                std::to_string(links.stop.size()));
    }
    for (const auto &[message, folders] : reports) check.problems.push_back(folders + ": " + message);
    for (const std::string &name : tree.not_executable)
        if (std::find(linked.begin(), linked.end(), name) != linked.end())
            check.notes.push_back(std::string(rc::scripts_folder) + "/" + name +
                                  " is not executable: velmora-rc skips it");
    return check;
}

std::string format_rc_check(const rc_check &check) {
    std::string out = "\nInit scripts (" + std::string(rc::scripts_folder) + ", " + rc::links_folder("?") +
                      ", " + rc::facilities_path + "):\n";
    if (check.summary.empty() && check.problems.empty() && check.notes.empty()) return out + "  none\n";
    for (const std::string &s : check.summary) out += "  " + s + "\n";
    for (const std::string &p : check.problems) out += "  problem: " + p + "\n";
    for (const std::string &n : check.notes) out += "  note: " + n + "\n";
    if (check.problems.empty()) out += "  No problem found.\n";
    return out;
}

static std::vector<std::string> entries_in(const std::string &path, bool *found) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    *found = dir != nullptr;
    if (!dir) return names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

rc_tree read_rc_tree(const std::string &root) {
    rc_tree tree;
    std::string scripts = root + rc::scripts_folder;
    for (const std::string &name : entries_in(scripts, &tree.scripts_found)) {
        std::string path = scripts + "/" + name, text;
        if (!rc::valid_script_name(name) || name[0] == '.' || read_whole_file(path, &text) != 0) continue;
        rc::Script s;
        s.name = name;
        s.header = rc::parse_lsb_header(text);
        tree.scripts.push_back(s);
        if (access(path.c_str(), X_OK) != 0) tree.not_executable.push_back(name);
    }
    for (const char *level : LEVELS) {
        bool found = false;
        std::vector<std::string> entries = entries_in(root + rc::links_folder(level), &found);
        if (found) tree.link_folders.emplace_back(level, entries);
    }
    std::string text;
    tree.map_found = read_whole_file(root + rc::facilities_path, &text) == 0;
    if (tree.map_found) tree.map = rc::parse_facilities(text);
    return tree;
}
