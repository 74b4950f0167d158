// velmora run-unit NAME: the start of one unit's service as the service
// manager would prepare it, for a respawn line of the table. At each start
// the unit is read and judged again, so that an edited unit or environment
// file counts from the next start on; then its folders are made, its
// environment set, and the command executed in place of this process (so
// that pid 1 watches the service itself), through setpriv when it runs
// under a user of its own.
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

// Makes one folder of the plan; "" or what went wrong. A path that is
// there but no folder (a link, a file) is refused, never followed.
std::string make_folder(const folder_step &step, unsigned uid, unsigned gid) {
    if (mkdir(step.path.c_str(), step.mode) != 0 && errno != EEXIST)
        return "cannot make " + step.path + ": " + strerror(errno);
    struct stat st;
    if (lstat(step.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return step.path + " is not a folder";
    if (!step.named) return "";
    if (step.for_user && (st.st_uid != uid || st.st_gid != gid) && lchown(step.path.c_str(), uid, gid) != 0)
        return "cannot give " + step.path + " to its user: " + strerror(errno);
    if ((st.st_mode & 07777) != step.mode && chmod(step.path.c_str(), step.mode) != 0)
        return "cannot set the mode of " + step.path + ": " + strerror(errno);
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
    std::string file = find_unit_file("", name);
    unit_settings settings;
    if (file.empty() || file == "/dev/null" || !read_unit("", name, file, &settings)) {
        *err += said + (file == "/dev/null" ? "the unit is masked\n" : "no unit file to read\n");
        return ADMIN_REJECTED;
    }
    unit_verdict verdict = judge_unit(name, settings, read_environment_files("", settings));
    if (!verdict.convertible) {
        *err += said + verdict.reason + "\n";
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
    // Another group than the user's own: the groups that name the user,
    // with that one in place of its own, as the service manager gives them.
    std::vector<unsigned> groups;
    bool own_groups = verdict.user.empty() || gid == own_gid;
    if (!own_groups) {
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

    // The variables the service manager sets for a unit with a user, then
    // the unit's own, which may override them.
    if (!verdict.user.empty()) {
        setenv("USER", verdict.user.c_str(), 1);
        setenv("LOGNAME", verdict.user.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("SHELL", shell.c_str(), 1);
    }
    for (const auto &[variable, value] : verdict.environment) setenv(variable.c_str(), value.c_str(), 1);

    // A kernel without ambient capabilities refuses the query with EINVAL.
    bool ambient = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, 0, 0, 0) >= 0;
    std::vector<std::string> words = unit_start_argv(verdict, uid, gid, ambient, own_groups ? nullptr : &groups);
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    *err += said + "cannot run " + shown_in_comment(words[0]) + ": " + strerror(errno) + "\n";
    return ADMIN_REJECTED;
}
