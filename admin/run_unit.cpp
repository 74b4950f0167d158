// velmora run-unit NAME: the start of one unit's service as the service
// manager would prepare it, for a respawn line of the table. At each start
// the unit is read and judged again, so that an edited unit or environment
// file counts from the next start on; then its folders are made, this
// process takes the unit's credentials itself, and the command is executed
// in its place (so that pid 1 watches the service itself). The unit's
// variables are handed only to that last execve: a service user who can
// write the unit's environment file must not get its LD_PRELOAD or
// LD_LIBRARY_PATH into a program that still runs as root.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "admin/admin.h"
#include "admin/units.h"

namespace {

constexpr char USAGE[] = "usage: velmora run-unit NAME.service\n";

// A user or group by name or number; false when there is none.
bool user_ids(const std::string &name, unsigned *uid, unsigned *gid, std::string *home, std::string *shell,
              std::string *login) {
    struct passwd *pw = getpwnam(name.c_str());
    if (!pw && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        pw = getpwuid(static_cast<uid_t>(strtoul(name.c_str(), nullptr, 10)));
    if (!pw) return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    *home = pw->pw_dir;
    *shell = pw->pw_shell;
    *login = pw->pw_name;
    return true;
}

bool group_id(const std::string &name, unsigned *gid) {
    struct group *gr = getgrnam(name.c_str());
    if (!gr && !name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
        gr = getgrgid(static_cast<gid_t>(strtoul(name.c_str(), nullptr, 10)));
    if (!gr) return false;
    *gid = gr->gr_gid;
    return true;
}

// Makes one folder of the plan; "" or what went wrong. The path is walked
// from the root one folder at a time through descriptors, never followed
// through a link, and the owner and mode are changed on the descriptor: a
// user who owns a folder on the way can swap what is in it at any moment,
// and a change made by path would follow the swapped-in link.
std::string make_folder(const folder_step &step, unsigned uid, unsigned gid) {
    int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::string("cannot open /: ") + strerror(errno);
    std::string so_far;
    struct stat st {};
    size_t at = 1;
    while (at <= step.path.size()) {
        size_t end = step.path.find('/', at);
        if (end == std::string::npos) end = step.path.size();
        std::string name = step.path.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        so_far += "/" + name;
        bool last = at > step.path.size();
        if (mkdirat(fd, name.c_str(), last ? step.mode : 0755) != 0 && errno != EEXIST) {
            int e = errno;
            close(fd);
            return "cannot make " + so_far + ": " + strerror(e);
        }
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(fd);
        if (next < 0) return e == ELOOP || e == ENOTDIR ? so_far + " is not a folder" : "cannot open " + so_far + ": " + strerror(e);
        fd = next;
        if (fstat(fd, &st) != 0) {
            e = errno;
            close(fd);
            return "cannot read " + so_far + ": " + strerror(e);
        }
        if (!folder_owner_allowed(st.st_uid, uid)) {
            close(fd);
            return so_far + " belongs to user " + std::to_string(st.st_uid) + ", neither root nor the unit's";
        }
    }
    folder_change change = folder_step_change(step, st.st_uid, st.st_gid, st.st_mode, uid, gid);
    std::string problem;
    if (change.owner && fchown(fd, uid, gid) != 0)
        problem = "cannot give " + step.path + " to its user: " + strerror(errno);
    else if (change.mode && fchmod(fd, step.mode) != 0)
        problem = "cannot set the mode of " + step.path + ": " + strerror(errno);
    close(fd);
    return problem;
}

// Takes the plan's credentials: groups, group, user, then the ambient
// capabilities, which must be permitted and inheritable and survive the
// change of user only through PR_SET_KEEPCAPS. "" or what went wrong.
std::string take_credentials(const unit_start_plan &plan) {
    if (!plan.switches) return "";
    bool caps = !plan.capabilities.empty();
    if (caps && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return std::string("cannot keep capabilities: ") + strerror(errno);
    std::vector<gid_t> groups(plan.groups.begin(), plan.groups.end());
    if (setgroups(groups.size(), groups.data()) != 0) return std::string("cannot set the groups: ") + strerror(errno);
    if (setresgid(plan.gid, plan.gid, plan.gid) != 0)
        return "cannot take group " + std::to_string(plan.gid) + ": " + strerror(errno);
    if (plan.set_user && setresuid(plan.uid, plan.uid, plan.uid) != 0)
        return "cannot take user " + std::to_string(plan.uid) + ": " + strerror(errno);
    if (!caps) return "";
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    for (int c : plan.capabilities) {
        data[c / 32].permitted |= 1u << (c % 32);
        data[c / 32].inheritable |= 1u << (c % 32);
    }
    if (syscall(SYS_capset, &header, data) != 0) return std::string("cannot set the capabilities: ") + strerror(errno);
    for (int c : plan.capabilities)
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, c, 0, 0) != 0)
            return "cannot raise ambient capability " + std::to_string(c) + ": " + strerror(errno);
    return "";
}

}  // namespace

int run_run_unit(const std::vector<std::string> &args, std::string *err) {
    if (args.size() != 1 || args[0].empty() || args[0][0] == '-' || args[0].find('/') != std::string::npos) {
        *err += USAGE;
        return ADMIN_UNREADABLE;
    }
    const std::string &name = args[0];
    std::string said = "velmora run-unit: " + shown_in_comment(name) + ": ";
    unit_settings settings;
    unit_verdict verdict;
    std::string why;
    if (!load_startable_unit(name, &settings, &verdict, &why)) {
        *err += said + why + "\n";
        return ADMIN_REJECTED;
    }

    unsigned uid = 0, gid = 0, own_gid = 0;
    std::string home = "/root", shell = "/bin/sh", login;
    if (!verdict.user.empty() && !user_ids(verdict.user, &uid, &own_gid, &home, &shell, &login)) {
        *err += said + "no user " + shown_in_comment(verdict.user) + "\n";
        return ADMIN_REJECTED;
    }
    gid = own_gid;
    if (!verdict.group.empty() && !group_id(verdict.group, &gid)) {
        *err += said + "no group " + shown_in_comment(verdict.group) + "\n";
        return ADMIN_REJECTED;
    }
    // The groups that name the user, with Group= (or its own) among them,
    // as the service manager gives them.
    std::vector<unsigned> groups;
    if (!verdict.user.empty()) {
        int count = 64;
        std::vector<gid_t> list(static_cast<size_t>(count));
        while (getgrouplist(login.c_str(), gid, list.data(), &count) < 0) list.resize(static_cast<size_t>(count));
        groups.assign(list.begin(), list.begin() + count);
    }

    // The service manager's default file creation mask for services.
    umask(022);
    for (const folder_step &step : unit_folder_steps(verdict.folders)) {
        std::string problem = make_folder(step, uid, gid);
        if (!problem.empty()) {
            *err += said + problem + "\n";
            return ADMIN_REJECTED;
        }
    }

    // A kernel without ambient capabilities refuses the query with EINVAL.
    bool ambient = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 0, 0, 0) >= 0;
    unit_start_plan plan;
    std::string problem;
    if (!plan_unit_start(verdict, uid, gid, ambient, groups, &plan, &problem) ||
        !(problem = take_credentials(plan)).empty()) {
        *err += said + problem + "\n";
        return ADMIN_REJECTED;
    }
    std::vector<std::string> env = unit_start_environment(environ, verdict, home, shell);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = verdict.words;
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The search for a command without a slash uses run-unit's own PATH.
    execvpe(argv[0], argv.data(), envp.data());
    *err += said + "cannot run " + shown_in_comment(words[0]) + ": " + strerror(errno) + "\n";
    return ADMIN_REJECTED;
}
