// What run-unit does before it executes a unit's command, decided without
// touching anything: the folders to make and who owns them, the credentials
// it takes and the command's environment.
#include "admin/units.h"

#ifndef VELMORA_TOOL_PATH
#error "VELMORA_TOOL_PATH: the admin tool's path in its package, set by the build"
#endif

// Turns the folder list into steps that can be carried out in order: parents are entered before
// the folder itself, and a path gets one entry however often it turns up. "/run/a/b" gives "/run"
// and "/run/a" as unnamed steps with mode 0755, then "/run/a/b" with its own mode.
std::vector<folder_step> unit_folder_steps(const std::vector<unit_folder> &folders) {
    std::vector<folder_step> steps;
    // The pointer goes into steps, so a push_back can invalidate it; use it before adding
    // anything.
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
        // Replacing in place keeps the entry ahead of its children. If "/run/a/b" came first and
        // "/run/a" follows with mode 0700, the 0755 step for "/run/a" becomes the named one where
        // it stands. Of two settings for one path, the later wins.
        if (folder_step *seen = find(f.path)) *seen = named;   // named by a setting after all
        else steps.push_back(named);
    }
    return steps;
}

bool folder_owner_allowed(unsigned owner, unsigned unit_uid) { return owner == 0 || owner == unit_uid; }

folder_change folder_step_change(const folder_step &step, unsigned have_uid, unsigned have_gid, unsigned have_mode,
                                 unsigned uid, unsigned gid) {
    folder_change change;
    if (!step.named) return change;
    change.owner = step.for_user && (have_uid != uid || have_gid != gid);
    // The mask drops the file type bits of a stat mode: 040755 compares as 0755, while setuid,
    // setgid and sticky bits still count.
    change.mode = (have_mode & 07777) != step.mode;
    return change;
}

// An ambient-dependent verdict switches only where ambient capabilities are supported; otherwise
// the command keeps the credentials it has.
bool unit_switches_credentials(const unit_verdict &verdict, bool ambient_supported) {
    if (verdict.user.empty() && verdict.group.empty()) return false;
    if (verdict.credentials == CREDENTIALS_ROOT) return false;
    return verdict.credentials != CREDENTIALS_ROOT_WITHOUT_AMBIENT || ambient_supported;
}

namespace {

// The kernel's capabilities by number, named without "cap_".
const char *const CAPABILITY_NAMES[] = {
    "chown",          "dac_override",   "dac_read_search", "fowner",        "fsetid",       "kill",
    "setgid",         "setuid",         "setpcap",         "linux_immutable", "net_bind_service",
    "net_broadcast",  "net_admin",      "net_raw",         "ipc_lock",      "ipc_owner",    "sys_module",
    "sys_rawio",      "sys_chroot",     "sys_ptrace",      "sys_pacct",     "sys_admin",    "sys_boot",
    "sys_nice",       "sys_resource",   "sys_time",        "sys_tty_config", "mknod",       "lease",
    "audit_write",    "audit_control",  "setfcap",         "mac_override",  "mac_admin",    "syslog",
    "wake_alarm",     "block_suspend",  "audit_read",      "perfmon",       "bpf",          "checkpoint_restore",
};

}  // namespace

// The index in the table is the kernel's number, so the order of the names must not change: "kill"
// gives 5, "net_bind_service" 10. The match is exact, so "cap_kill" gives -1.
int capability_number(const std::string &name) {
    for (size_t i = 0; i < sizeof CAPABILITY_NAMES / sizeof CAPABILITY_NAMES[0]; i++)
        if (name == CAPABILITY_NAMES[i]) return static_cast<int>(i);
    return -1;
}

// The plan is reset first, so nothing of an earlier one survives. On false it is partly filled and
// must not be used.
bool plan_unit_start(const unit_verdict &verdict, unsigned uid, unsigned gid, bool ambient_supported,
                     const std::vector<unsigned> &user_groups, unit_start_plan *plan, std::string *problem) {
    *plan = unit_start_plan{};
    // Capability names are not checked on this path, nor for a group without a user.
    if (!unit_switches_credentials(verdict, ambient_supported)) return true;
    plan->switches = true;
    plan->gid = gid;
    if (verdict.user.empty()) return true;   // root with another group: no user's groups to take
    plan->set_user = true;
    plan->uid = uid;
    plan->groups = user_groups;
    for (const std::string &name : verdict.capabilities) {
        int number = capability_number(name);
        if (number < 0) {
            *problem = "no capability named " + name;
            return false;
        }
        plan->capabilities.push_back(number);
    }
    return true;
}

// Later sources replace earlier ones: inherited entries, then the user's variables, then the
// unit's own environment.
std::vector<std::string> unit_start_environment(const char *const *inherited, const unit_verdict &verdict,
                                                const std::string &home, const std::string &shell) {
    std::vector<std::string> env;
    auto set = [&](const std::string &name, const std::string &value) {
        for (std::string &e : env)
            if (e.compare(0, name.size() + 1, name + "=") == 0) {
                e = name + "=" + value;
                return;
            }
        env.push_back(name + "=" + value);
    };
    for (const char *const *e = inherited; e && *e; e++) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        // The first "=" splits, so "A=b=c" sets A to "b=c"; entries without a name or without "="
        // are dropped.
        if (eq != std::string::npos && eq > 0) set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    if (!verdict.user.empty()) {
        set("USER", verdict.user);
        set("LOGNAME", verdict.user);
        set("HOME", home);
        set("SHELL", shell);
    }
    for (const auto &[variable, value] : verdict.environment) set(variable, value);
    return env;
}

bool run_unit_command_for(const std::string &unit_name, std::string *command, std::string *problem) {
    return table_command_for({VELMORA_TOOL_PATH, "run-unit", unit_name}, command, problem);
}
