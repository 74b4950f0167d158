// What run-unit does before it executes a unit's command, decided without
// touching anything: the folders to make and who owns them, and the
// argument vector (util-linux's setpriv in front of the command when the
// credentials change).
#include "admin/units.h"

#ifndef VELMORA_TOOL_PATH
#error "VELMORA_TOOL_PATH: the admin tool's path in its package, set by the build"
#endif

std::vector<folder_step> unit_folder_steps(const std::vector<unit_folder> &folders) {
    std::vector<folder_step> steps;
    auto find = [&](const std::string &path) -> folder_step * {
        for (folder_step &s : steps)
            if (s.path == path) return &s;
        return nullptr;
    };
    for (const unit_folder &f : folders) {
        // Every parent below the base folder's root, then the folder itself.
        for (size_t slash = f.path.find('/', 1); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
            std::string parent = f.path.substr(0, slash);
            if (!find(parent)) steps.push_back({parent, 0755, false, false});
        }
        folder_step named{f.path, f.mode, true, f.for_user};
        if (folder_step *seen = find(f.path)) *seen = named;   // named by a setting after all
        else steps.push_back(named);
    }
    return steps;
}

bool unit_switches_credentials(const unit_verdict &verdict, bool ambient_supported) {
    if (verdict.user.empty() && verdict.group.empty()) return false;
    if (verdict.credentials == CREDENTIALS_ROOT) return false;
    return verdict.credentials != CREDENTIALS_ROOT_WITHOUT_AMBIENT || ambient_supported;
}

std::vector<std::string> unit_start_argv(const unit_verdict &verdict, unsigned uid, unsigned gid,
                                         bool ambient_supported, const std::vector<unsigned> *groups) {
    if (!unit_switches_credentials(verdict, ambient_supported)) return verdict.words;
    std::vector<std::string> argv = {SETPRIV_PATH};
    if (!verdict.user.empty()) {
        argv.push_back("--reuid=" + std::to_string(uid));
        argv.push_back("--regid=" + std::to_string(gid));
        if (groups) {
            std::string list;
            for (unsigned g : *groups) list += (list.empty() ? "" : ",") + std::to_string(g);
            argv.push_back("--groups=" + list);
        } else {
            argv.push_back("--init-groups");
        }
        // Ambient capabilities must be inheritable too, and are kept only
        // by a process that is no longer root.
        if (!verdict.capabilities.empty()) {
            std::string list;
            for (const std::string &c : verdict.capabilities) list += (list.empty() ? "+" : ",+") + c;
            argv.push_back("--inh-caps=" + list);
            argv.push_back("--ambient-caps=" + list);
        }
    } else {
        // Root with another group: no user's groups to take.
        argv.push_back("--regid=" + std::to_string(gid));
        argv.push_back("--clear-groups");
    }
    argv.push_back("--");
    argv.insert(argv.end(), verdict.words.begin(), verdict.words.end());
    return argv;
}

bool run_unit_command_for(const std::string &unit_name, std::string *command, std::string *problem) {
    return table_command_for({VELMORA_TOOL_PATH, "run-unit", unit_name}, command, problem);
}
