// Running one graph's scripts: each in a process group of its own, as
// many at once as the schedule allows, its output prefixed with its name
// on the console and in the system log, killed at its time limit, and the
// state file kept current as scripts start and end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rc/facilities.h"
#include "rc/graph.h"
#include "rc/state_file.h"

namespace rc {

// What a node runs: argv[0] is the program, e.g. {"/etc/init.d/cron",
// "start"}; `not_executable` for a script that cannot run (recorded
// skipped without a try).
struct Job {
    std::vector<std::string> argv;
    bool not_executable = false;
    bool elsewhere = false;  // run by the boot stage's run, not by this one
};

// The output pipe of a script that has ended while something it started
// still holds the pipe's other end: read on until that end closes, so that
// the writer neither blocks nor dies of SIGPIPE.
struct Leftover {
    std::string name;
    int fd = -1;
    std::string partial;
};

// What the other run's nodes are doing now (see RunContext).
struct ElsewhereNow {
    std::vector<bool> ended;  // one per name asked about
    int running = 0;
};

struct RunContext {
    std::string level;       // the level run for: RUNLEVEL of the scripts
    std::string previous;    // PREVLEVEL
    const Facilities *map = nullptr;
    int limit = 2;           // scripts at once
    int console = 1;         // where the prefixed output goes
    int signal_fd = -1;      // a signalfd for SIGCHLD and SIGTERM (blocked)
    StateFile *state = nullptr;
    bool *stop_requested = nullptr;  // set on SIGTERM: start nothing more
    std::vector<Leftover> *leftovers = nullptr;  // kept from one graph to the next
    // For the nodes whose job is `elsewhere`: given their names, which of
    // them have ended now and how many of them run. Asked before each round
    // and at least every elsewhere_poll_ms while any is pending. Those that
    // run count against `limit`: the two runs share the processors.
    std::function<ElsewhereNow(const std::vector<std::string> &)> ended_elsewhere;
    // When it points to false the state file is another run's: this run
    // writes its records, at each change as there, to the joined run's
    // file beside it (state_io.h) until it turns true.
    const bool *writes_state = nullptr;
};

inline constexpr int elsewhere_poll_ms = 100;

// Runs `jobs` (one per node of `graph`, same order) and returns the number
// of scripts that failed, timed out or were skipped. On SIGTERM it starts
// nothing more and waits for the scripts that run.
int run_graph(const Graph &graph, const std::vector<Job> &jobs, const RunContext &context);

// Once the run is over: when leftover pipes remain, a child in a session of
// its own copies them to the console and the log until their writers are
// gone; the caller's copies are closed. The child closes `lock_fd` (the
// run lock, which it must not hold on to).
void relay_leftovers(const RunContext &context, int lock_fd);

// Prints "velmora-rc: MESSAGE" on the console and logs it.
void report(const RunContext &context, const std::string &message);

// The wall clock as a state-file stamp.
Stamp now_stamp();

// The processors this process may run on (its affinity: a machine's
// cpuset or taskset counts, not the processors the machine has).
int usable_processors();

// The meaning of an LSB init-script exit code, or "" for none.
const char *lsb_exit_meaning(int code);

}  // namespace rc
