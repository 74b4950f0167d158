// velmora check's part for the init scripts: the runner's own header
// parser, facility map and graph over the machine's scripts and links, so
// that what the check reports is what velmora-rc will meet at boot and on
// each level change.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "admin/rc_view.h"
#include "rc/graph.h"
#include "rc/plan.h"
#include "rc/scripts.h"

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
        // The stops first, as the runner goes: a name a Required-Stop gives
        // that is not stopped now stays up, so every other script meets it.
        if (!links.stop.empty()) {
            std::vector<rc::Script> stops = scripts_named(tree, links.stop), others;
            for (const rc::Script &s : tree.scripts)
                if (std::find(links.stop.begin(), links.stop.end(), s.name) == links.stop.end()) others.push_back(s);
            for (const std::string &m : rc::build_graph(rc::Action::stop, stops, others, tree.map).reports)
                report(folder, m);
        }
        // Then the starts; a level's count the boot's scripts as started
        // before them. Nothing starts on the way down.
        if (!down && !links.start.empty()) {
            std::vector<rc::Script> earlier =
                std::string(level) == "S" ? std::vector<rc::Script>() : scripts_named(tree, boot_started);
            for (const std::string &m :
                 rc::build_graph(rc::Action::start, scripts_named(tree, links.start), earlier, tree.map).reports)
                report(folder, m);
        }
        if (std::string(level) == "S") boot_started = links.start;
        check.summary.push_back(folder + ": starts " + std::to_string(links.start.size()) + ", stops " +
                                std::to_string(links.stop.size()));
    }
    // Header faults of the scripts some folder links, as the runner reports
    // them for the scripts it acts on.
    for (const rc::Script &s : tree.scripts) {
        if (std::find(linked.begin(), linked.end(), s.name) == linked.end()) continue;
        for (const std::string &p : s.header.problems)
            check.problems.push_back(std::string(rc::scripts_folder) + "/" + s.name + ": " + p);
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

rc_tree read_rc_tree(const std::string &root) {
    rc_tree tree;
    std::string scripts = root + rc::scripts_folder;
    struct stat st;
    tree.scripts_found = stat(scripts.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    tree.scripts = rc::read_scripts(scripts.c_str());
    for (const rc::Script &s : tree.scripts)
        if (access((scripts + "/" + s.name).c_str(), X_OK) != 0) tree.not_executable.push_back(s.name);
    for (const char *level : LEVELS) {
        std::string folder = root + rc::links_folder(level);
        if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            tree.link_folders.emplace_back(level, rc::folder_entries(folder));
    }
    std::string text;
    tree.map_found = read_whole_file(root + rc::facilities_path, &text) == 0;
    if (tree.map_found) tree.map = rc::parse_facilities(text);
    return tree;
}
