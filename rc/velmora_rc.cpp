// velmora-rc LEVEL: runs the init scripts of /etc/init.d for a run level,
// in the order their headers give and several at once (see velmora-rc(8)).
//
//   velmora-rc S   at boot, from a sysinit line after the boot script: runs
//                  in the foreground only the scripts that provide
//                  $local_fs and the X-Interactive ones (and what they
//                  need), then goes on in the background with the rest of
//                  rcS.d, so that the table moves on to the level's gettys
//                  at once, and no getty shares the console with a script
//                  that asks a person.
//   velmora-rc N   (1-5, from a "once" line) stops the scripts of rcN.d's
//                  K links that may run (up, or linked S in the level left,
//                  PREVLEVEL) and starts those of its S links that do not
//                  run, once an earlier level's run is over. While the S
//                  stage's background part runs, it joins it instead: its
//                  scripts wait only for the boot scripts their headers
//                  need (and for every boot script without a header), and
//                  it ends after the S stage.
//   velmora-rc 0|6 (from a "wait" line before velmora-down) asks a run
//                  still going to stop, waits for it, then stops every
//                  running script that has a K link there.
// Each run holds the run lock for its whole time, so runs never overlap,
// but for that join (see rc/run_lock.h).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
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
#include "rc/run_lock.h"
#include "rc/schedule.h"
#include "rc/scripts.h"
#include "rc/stages.h"
#include "rc/state_file.h"
#include "rc/state_io.h"

namespace {

constexpr const char *usage_text = "usage: velmora-rc [--foreground] LEVEL     (LEVEL: S or 0-6)\n"
                                   "       velmora-rc --help | --version\n";

int usage() {
    std::fputs(usage_text, stderr);
    return 2;
}

// The locks a run holds: the run lock, and the join lock while it runs
// beside the boot stage's run (`joined`) until it has the run lock too.
struct Locks {
    int run = -1;
    int join = -1;
    bool joined = false;
};

// Takes the run lock, waiting for the run that holds it; levels 0 and 6
// first ask that run (and one that joined it) to stop: it lets its running
// scripts end and starts no more. Levels 1-5 join the boot stage's
// background run.
Locks take_locks(const std::string &level, const rc::RunContext &context) {
    Locks locks;
    locks.run = rc::open_lock(rc::run_lock_path);
    if (locks.run < 0 || rc::try_lock(locks.run))
        return locks;
    rc::LockHolder holder = rc::read_holder(locks.run);
    bool final_level = level == "0" || level == "6";
    if (final_level && holder.pid > 1) {
        rc::report(context, "asking the run in progress (pid " + std::to_string(holder.pid) + ") to stop");
        kill(static_cast<pid_t>(holder.pid), SIGTERM);
        int join = rc::open_lock(rc::join_lock_path);
        rc::LockHolder joined = join >= 0 && !rc::try_lock(join) ? rc::read_holder(join) : rc::LockHolder{};
        if (joined.pid > 1)
            kill(static_cast<pid_t>(joined.pid), SIGTERM);
        if (join >= 0)
            close(join);
    } else if (!final_level && level != "S" && holder.boot) {
        locks.join = rc::open_lock(rc::join_lock_path);
        if (locks.join >= 0 && !rc::try_lock(locks.join)) {
            rc::report(context, "waiting for the run in progress (pid " +
                                    std::to_string(rc::read_holder(locks.join).pid) + ")");
            rc::wait_lock(locks.join);
        }
        if (locks.join >= 0) {
            if (rc::try_lock(locks.run)) {
                close(locks.join);
                locks.join = -1;
                return locks;
            }
            holder = rc::read_holder(locks.run);
            if (holder.boot) {
                rc::mark_holder(locks.join, false);
                rc::report(context, "the boot stage's run (pid " + std::to_string(holder.pid) +
                                        ") goes on: the level's scripts wait only for what they need of it");
                locks.joined = true;
                return locks;
            }
            close(locks.join);
            locks.join = -1;
        }
    } else {
        rc::report(context, "waiting for the run in progress (pid " + std::to_string(holder.pid) + ")");
    }
    if (!rc::wait_lock(locks.run)) {
        close(locks.run);
        locks.run = -1;
    }
    return locks;
}

// A hold of the boot stage's background part just before it marks the run
// lock as the boot's, for the tests only: they set
// VELMORA_RC_TEST_MARK_DELAY_MS (at most 10 s) to see that the foreground
// part, which the table waits for, never ends before that mark, a race
// that repeated runs seldom show.
void test_mark_delay() {
    const char *text = getenv("VELMORA_RC_TEST_MARK_DELAY_MS");
    long ms = text ? std::strtol(text, nullptr, 10) : 0;
    if (ms <= 0)
        return;
    ms = std::min(ms, 10000L);
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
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
    context.limit = rc::parallel_limit(rc::usable_processors());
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
    const rc::Stamp run_began = rc::now_stamp();
    Locks locks = take_locks(level, context);
    if (locks.run < 0)
        rc::report(context, std::string("cannot lock ") + rc::run_lock_path + ": " + strerror(errno) +
                                "; going on without it");
    else if (!locks.joined)
        rc::mark_holder(locks.run, false);
    // Only now are TERM and the rest taken by the run: a run that waits
    // for the lock ends at once when the level changes again (pid 1 stops
    // its process group), rather than starting the scripts of a level
    // left behind.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);

    std::vector<rc::Script> all = rc::read_scripts(rc::scripts_folder);
    bool runner_udev = !map.udevd.empty() && !rc::find_script(all, "udev") && access(map.udevd.c_str(), X_OK) == 0;
    if (runner_udev) {
        rc::Script udev{"udev", {}};
        udev.header.present = true;
        udev.header.provides = {"udev"};
        udev.header.required_start = {"mountkernfs"};
        all.push_back(udev);
    }
    // The links of a level's folder that name an installed script; for S
    // also udev when it is installed without its script: the runner starts
    // it among the boot's first.
    auto level_links = [&](const std::string &of, bool quiet) {
        rc::LevelLinks links = rc::links_from_entries(rc::folder_entries(rc::links_folder(of)));
        for (std::vector<std::string> *list : {&links.start, &links.stop})
            list->erase(std::remove_if(list->begin(), list->end(),
                                       [&](const std::string &name) {
                                           if (rc::find_script(all, name))
                                               return false;
                                           if (!quiet)
                                               rc::report(context, rc::links_folder(of) + ": link to missing script " +
                                                                       name);
                                           return true;
                                       }),
                        list->end());
        if (of == "S" && runner_udev)
            links.start.push_back("udev");
        return links;
    };

    // The S links of the level left, when it was one of 1-5: what they name
    // may run, whoever started it, and a K link here stops it.
    std::vector<std::string> previous_starts;
    if (context.previous.size() == 1 && context.previous[0] >= '1' && context.previous[0] <= '5')
        previous_starts = level_links(context.previous, true).start;
    rc::StateFile state;
    std::string error;
    bool writes_state = !locks.joined;
    context.writes_state = &writes_state;
    std::vector<rc::Script> boot_pending;  // the boot stage's scripts not ended yet, when joined
    rc::Plan plan;
    for (;;) {
        if (!rc::read_state_file(&state, &error))
            rc::report(context, std::string(rc::state_file_path) + ": " + error + "; starting afresh");
        if (level == "S")
            state = rc::StateFile{};  // a boot: nothing runs yet
        plan = rc::plan_level(level, level_links(level, locks.joined), state, previous_starts);
        if (!locks.joined)
            break;
        // A level that stops scripts waits for the boot stage to end, as
        // any run waits for the one before.
        if (plan.stop.empty()) {
            for (const std::string &name : level_links("S", true).start) {
                const rc::ScriptRecord *r = rc::find_record(state, name);
                if (!r || r->action != rc::Action::start || r->state == rc::RunState::running)
                    boot_pending.push_back(*rc::find_script(all, name));
            }
            break;
        }
        rc::report(context, "waiting for the run in progress (pid " + std::to_string(rc::read_holder(locks.run).pid) +
                                ")");
        rc::wait_lock(locks.run);
        rc::mark_holder(locks.run, false);
        close(locks.join);
        locks = Locks{locks.run, -1, false};
        writes_state = true;
    }
    state.level = level;
    context.state = &state;
    // A script of the boot stage that is also linked here is the boot
    // stage's to start.
    plan.start.erase(std::remove_if(plan.start.begin(), plan.start.end(),
                                    [&](const std::string &name) { return rc::find_script(boot_pending, name); }),
                     plan.start.end());
    // Header faults of the scripts this run acts on (velmora check shows
    // every script's).
    for (const std::vector<std::string> *list : {&plan.stop, &plan.start})
        for (const std::string &name : *list)
            for (const std::string &p : rc::find_script(all, name)->header.problems)
                rc::report(context, std::string(rc::scripts_folder) + "/" + name + ": " + p);

    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    context.signal_fd = fd;
    if (writes_state)
        rc::write_state_file(state);
    if (level == "S")
        unlink(rc::joined_state_file().c_str());

    auto scripts_named = [&](const std::vector<std::string> &names) {
        std::vector<rc::Script> out;
        for (const std::string &n : names)
            out.push_back(*rc::find_script(all, n));
        return out;
    };
    // Started before this run, whatever came of it: what waits for them
    // goes on, as within a run.
    auto started_before = [&](const std::vector<rc::Script> &besides) {
        std::vector<rc::Script> out;
        for (const rc::Script &s : all) {
            const rc::ScriptRecord *r = rc::find_record(state, s.name);
            if (r && r->action == rc::Action::start && !rc::find_script(besides, s.name))
                out.push_back(s);
        }
        return out;
    };
    std::vector<std::string> own;  // the names this run acts on
    // Once the boot stage's run has ended this run holds the run lock and
    // writes the state file: the boot stage's records as it left them,
    // with this run's put in. Its own file goes only then, while it still
    // holds the join lock: no other joined run writes it meanwhile.
    auto take_over = [&] {
        rc::StateFile theirs;
        if (!rc::read_state_file(&theirs, &error))
            theirs = rc::StateFile{};
        state = rc::merge_state(theirs, state, own);
        rc::mark_holder(locks.run, false);
        writes_state = true;
        if (rc::write_state_file(state))
            unlink(rc::joined_state_file().c_str());
        close(locks.join);
        locks = Locks{locks.run, -1, false};
    };
    context.ended_elsewhere = [&](const std::vector<std::string> &names) {
        rc::ElsewhereNow now;
        now.ended.assign(names.size(), true);
        if (!locks.joined)
            return now;
        if (rc::try_lock(locks.run)) {
            take_over();
            return now;
        }
        rc::StateFile theirs;
        if (!rc::read_state_file(&theirs, &error)) {
            now.ended.assign(names.size(), false);
            return now;
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            const rc::ScriptRecord *r = rc::find_record(theirs, names[i]);
            bool started = r && r->action == rc::Action::start;
            now.ended[i] = started && r->state != rc::RunState::running;
            now.running += started && r->state == rc::RunState::running;
        }
        return now;
    };

    int failures = 0;
    // A script named in a Required-Stop that is not stopped now stays up:
    // every installed script counts as met.
    std::vector<rc::Script> stops = scripts_named(plan.stop);
    for (const rc::Script &s : stops)
        own.push_back(s.name);
    failures += rc::run_stage(rc::Action::stop, stops, rc::minus(all, stops), context);
    std::vector<rc::Script> starts = scripts_named(plan.start);
    if (level == "S" && !foreground) {
        std::vector<rc::Script> first = rc::boot_foreground(starts, map);
        failures += rc::run_stage(rc::Action::start, first, {}, context);
        starts = rc::minus(starts, first);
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
            // Marked before the parent may end: the level's run that pid 1
            // starts then must find the mark to join this run.
            setsid();
            test_mark_delay();
            if (locks.run >= 0)
                rc::mark_holder(locks.run, true);
            close(left[0]);
            close(left[1]);
            close(fd);
            fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
            context.signal_fd = fd;
        }
    }
    for (const rc::Script &s : starts)
        own.push_back(s.name);
    if (!stop_requested)
        failures += rc::run_joined_stage(starts, boot_pending, started_before, context);
    if (stop_requested)
        rc::report(context, "stopped before the end of the run");
    // A run that joined the boot stage ends after it, with the state file
    // then its to write; one told to stop before it started anything ends
    // at once, as a run waiting for the lock does.
    bool started_any = false;
    for (const std::string &name : own) {
        const rc::ScriptRecord *r = rc::find_record(state, name);
        started_any = started_any || (r && r->start >= run_began);
    }
    if (locks.joined && (started_any || !stop_requested)) {
        rc::wait_lock(locks.run);
        take_over();
    }
    if (writes_state)
        rc::write_state_file(state);
    // The run lock's file names its holder: only the holder empties it.
    if (!locks.joined && locks.run >= 0 && ftruncate(locks.run, 0) != 0)
        failures++;
    rc::relay_leftovers(context, locks.run);
    return failures ? 1 : 0;
}
