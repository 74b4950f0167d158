// velmora-rc LEVEL: runs the init scripts of /etc/init.d for a run level,
// in the order their headers give and several at once (see velmora-rc(8)).
//
//   velmora-rc S   at boot, from a sysinit line after the boot script: runs
//                  in the foreground only the scripts that provide
//                  $local_fs (and what they need), then goes on in the
//                  background with the rest of rcS.d, so that the table
//                  moves on to the level's gettys at once.
//   velmora-rc N   (1-5, from a "once" line) waits until the S stage (or an
//                  earlier level's run) is over, then stops the scripts of
//                  rcN.d's K links that run and starts those of its S links
//                  that do not.
//   velmora-rc 0|6 (from a "wait" line before velmora-down) asks a run
//                  still going to stop, waits for it, then stops every
//                  running script that has a K link there.
// Each run holds a lock for its whole time, so runs never overlap.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "protocol/program.h"
#include "rc/facilities.h"
#include "rc/graph.h"
#include "rc/plan.h"
#include "rc/run.h"
#include "rc/schedule.h"
#include "rc/scripts.h"
#include "rc/state_file.h"
#include "rc/state_io.h"

namespace {

constexpr const char *lock_path = "/run/velmora/rc.lock";
// udev installed without an init script: the runner starts the daemon the
// facility map names and has the kernel's devices announced again. The
// daemon's path is $0 of this shell text.
constexpr const char *udev_steps =
    "\"$0\" --daemon && udevadm trigger --type=subsystems --action=add && "
    "udevadm trigger --type=devices --action=add && udevadm settle";

constexpr const char *usage_text = "usage: velmora-rc [--foreground] LEVEL     (LEVEL: S or 0-6)\n"
                                   "       velmora-rc --help | --version\n";

int usage() {
    std::fputs(usage_text, stderr);
    return 2;
}

// Takes the run lock, waiting for the run that holds it; levels 0 and 6
// first ask that run to stop (it lets its running scripts end, starts no
// more). Returns the descriptor, or -1.
int take_lock(const std::string &level, const rc::RunContext &context) {
    mkdir(rc::state_file_dir, 0755);
    int fd = open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    long holder = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
    if ((level == "0" || level == "6") && holder > 1) {
        rc::report(context, "asking the run in progress (pid " + std::to_string(holder) + ") to stop");
        kill(static_cast<pid_t>(holder), SIGTERM);
    } else {
        rc::report(context, "waiting for the run in progress (pid " + std::to_string(holder) + ")");
    }
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            close(fd);
            return -1;
        }
    return fd;
}

void mark_lock_holder(int fd) {
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) < 0)
        return;
}

const rc::Script *find_script(const std::vector<rc::Script> &all, const std::string &name) {
    for (const rc::Script &s : all)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<rc::Job> jobs_for(const rc::Graph &graph, rc::Action action, const rc::Facilities &map) {
    std::vector<rc::Job> jobs;
    for (const rc::Node &node : graph.nodes) {
        rc::Job job;
        if (node.name == "udev" && !map.udevd.empty() && access("/etc/init.d/udev", F_OK) != 0) {
            job.argv = {"/bin/sh", "-c", udev_steps, map.udevd};
        } else {
            std::string path = std::string(rc::scripts_folder) + "/" + node.name;
            job.argv = {path, rc::action_word(action)};
            job.not_executable = access(path.c_str(), X_OK) != 0;
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

int run_stage(rc::Action action, const std::vector<rc::Script> &stage, const std::vector<rc::Script> &earlier,
              const rc::RunContext &context) {
    if (stage.empty())
        return 0;
    rc::Graph graph = rc::build_graph(action, stage, earlier, *context.map);
    for (const std::string &r : graph.reports)
        rc::report(context, r);
    return rc::run_graph(graph, jobs_for(graph, action, *context.map), context);
}

// The scripts that `wanted` (a facility or name) needs in `stage`: its
// providers and, through their edges, what they wait for.
std::vector<rc::Script> needed_for(const std::string &wanted, const std::vector<rc::Script> &stage,
                                   const rc::Facilities &map) {
    rc::Script probe{"\x01probe", {}};
    probe.header.present = true;
    probe.header.required_start = {wanted};
    std::vector<rc::Script> with = stage;
    with.push_back(probe);
    rc::Graph graph = rc::build_graph(rc::Action::start, with, {}, map);
    std::vector<bool> take(graph.nodes.size(), false);
    std::vector<std::size_t> work;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
        if (graph.nodes[i].name == probe.name)
            for (const rc::Edge &e : graph.nodes[i].after)
                if (!e.phase)
                    work.push_back(e.from);
    while (!work.empty()) {
        std::size_t i = work.back();
        work.pop_back();
        if (take[i])
            continue;
        take[i] = true;
        for (const rc::Edge &e : graph.nodes[i].after)
            if (!e.phase)
                work.push_back(e.from);
    }
    std::vector<rc::Script> out;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
        if (take[i])
            out.push_back(*find_script(stage, graph.nodes[i].name));
    return out;
}

std::vector<rc::Script> minus(const std::vector<rc::Script> &all, const std::vector<rc::Script> &gone) {
    std::vector<rc::Script> out;
    for (const rc::Script &s : all)
        if (!find_script(gone, s.name))
            out.push_back(s);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        print_version("velmora-rc");
        return 0;
    }
    bool foreground = false;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--foreground") == 0) {
        foreground = true;
        ++arg;
    }
    if (argc - arg != 1 || !rc::valid_level(argv[arg]))
        return usage();
    const std::string level = argv[arg];
    const char *prev = getenv("PREVLEVEL");

    openlog("velmora-rc", LOG_PID, LOG_DAEMON);
    signal(SIGPIPE, SIG_IGN);
    bool stop_requested = false;

    rc::Facilities map;
    std::string text;
    rc::RunContext context;
    context.level = level;
    context.previous = prev && *prev ? prev : "N";
    context.map = &map;
    context.limit = rc::parallel_limit(sysconf(_SC_NPROCESSORS_ONLN));
    context.stop_requested = &stop_requested;
    std::vector<rc::Leftover> leftovers;
    context.leftovers = &leftovers;
    if (rc::read_small_file(rc::facilities_path, &text))
        map = rc::parse_facilities(text);
    else
        rc::report(context, std::string("no ") + rc::facilities_path + ": every facility is unknown");
    for (const std::string &p : map.problems)
        rc::report(context, std::string(rc::facilities_path) + ": " + p);

    // Without the lock (no writable /run) the scripts still run: runs may
    // then overlap, which beats a machine without its services.
    int lock = take_lock(level, context);
    if (lock < 0)
        rc::report(context, std::string("cannot lock ") + lock_path + ": " + strerror(errno) +
                                "; going on without it");
    else
        mark_lock_holder(lock);
    // Only now are TERM and the rest taken by the run: a run that waits
    // for the lock ends at once when the level changes again (pid 1 stops
    // its process group), rather than starting the scripts of a level
    // left behind.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    rc::StateFile state;
    std::string error;
    if (!rc::read_state_file(&state, &error))
        rc::report(context, std::string(rc::state_file_path) + ": " + error + "; starting afresh");
    if (level == "S")
        state = rc::StateFile{};  // a boot: nothing runs yet
    state.level = level;
    context.state = &state;

    std::vector<rc::Script> all = rc::read_scripts(rc::scripts_folder);
    rc::LevelLinks links = rc::links_from_entries(rc::folder_entries(rc::links_folder(level)));
    for (std::vector<std::string> *list : {&links.start, &links.stop})
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [&](const std::string &name) {
                                       if (find_script(all, name))
                                           return false;
                                       rc::report(context, rc::links_folder(level) + ": link to missing script " + name);
                                       return true;
                                   }),
                    list->end());
    // udev without its script: the runner starts it among the boot's first.
    if (level == "S" && !map.udevd.empty() && !find_script(all, "udev") && access(map.udevd.c_str(), X_OK) == 0) {
        rc::Script udev{"udev", {}};
        udev.header.present = true;
        udev.header.provides = {"udev"};
        udev.header.required_start = {"mountkernfs"};
        all.push_back(udev);
        links.start.push_back("udev");
    }
    rc::Plan plan = rc::plan_level(level, links, state);
    // Header faults of the scripts this run acts on (velmora check shows
    // every script's).
    for (const std::vector<std::string> *list : {&plan.stop, &plan.start})
        for (const std::string &name : *list)
            for (const std::string &p : find_script(all, name)->header.problems)
                rc::report(context, std::string(rc::scripts_folder) + "/" + name + ": " + p);

    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    context.signal_fd = fd;
    rc::write_state_file(state);

    auto scripts_named = [&](const std::vector<std::string> &names) {
        std::vector<rc::Script> out;
        for (const std::string &n : names)
            out.push_back(*find_script(all, n));
        return out;
    };
    // Started before this run, whatever came of it: what waits for them
    // goes on, as within a run.
    auto started_before = [&](const std::vector<rc::Script> &besides) {
        std::vector<rc::Script> out;
        for (const rc::Script &s : all) {
            const rc::ScriptRecord *r = rc::find_record(state, s.name);
            if (r && r->action == rc::Action::start && !find_script(besides, s.name))
                out.push_back(s);
        }
        return out;
    };

    int failures = 0;
    // A script named in a Required-Stop that is not stopped now stays up:
    // every installed script counts as met.
    std::vector<rc::Script> stops = scripts_named(plan.stop);
    failures += run_stage(rc::Action::stop, stops, minus(all, stops), context);
    std::vector<rc::Script> starts = scripts_named(plan.start);
    if (level == "S" && !foreground) {
        std::vector<rc::Script> first = needed_for("$local_fs", starts, map);
        failures += run_stage(rc::Action::start, first, {}, context);
        starts = minus(starts, first);
        // The rest in the background: a session of its own, the lock kept
        // (the child inherits the locked descriptor), the console and log
        // as before. The parent ends only once the child has left the
        // entry's process group, which pid 1 may signal.
        int left[2];
        pid_t child = pipe2(left, O_CLOEXEC) == 0 ? fork() : -1;
        if (child < 0) {
            rc::report(context, std::string("cannot go on in the background: ") + strerror(errno));
        } else if (child > 0) {
            // The child reads on what the foreground scripts left behind.
            for (const rc::Leftover &l : leftovers)
                close(l.fd);
            close(left[1]);
            char byte;
            while (read(left[0], &byte, 1) < 0 && errno == EINTR) {
            }
            return failures ? 1 : 0;
        } else {
            setsid();
            close(left[0]);
            close(left[1]);
            if (lock >= 0)
                mark_lock_holder(lock);
            close(fd);
            fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
            context.signal_fd = fd;
        }
    }
    if (!stop_requested)
        failures += run_stage(rc::Action::start, starts, started_before(starts), context);
    if (stop_requested)
        rc::report(context, "stopped before the end of the run");
    rc::write_state_file(state);
    if (lock >= 0 && ftruncate(lock, 0) != 0)
        failures++;
    rc::relay_leftovers(context, lock);
    return failures ? 1 : 0;
}
