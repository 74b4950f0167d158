// The stages of one run, from the scripts to act on to run_graph: the
// jobs of a graph's nodes, one stage's run, the part of a stage that a
// facility needs, and a level's start stage joined to the boot stage's run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rc/facilities.h"
#include "rc/graph.h"
#include "rc/run.h"

namespace rc {

// The script named `name` in `all`, or nullptr.
const Script *find_script(const std::vector<Script> &all, const std::string &name);

// `all` without the scripts named in `gone`.
std::vector<Script> minus(const std::vector<Script> &all, const std::vector<Script> &gone);

// One job per node: the script with the action's word, or, for udev
// installed without its script, the daemon the map names and the
// announcement of the kernel's devices.
std::vector<Job> jobs_for(const Graph &graph, Action action, const Facilities &map);

// Builds the graph of `stage` (`earlier`: acted on before), reports its
// faults and runs it; the number of scripts that failed.
int run_stage(Action action, const std::vector<Script> &stage, const std::vector<Script> &earlier,
              const RunContext &context);

// The scripts that `wanted` (a facility or name) needs in `stage`: its
// providers and, through their edges, what they wait for.
std::vector<Script> needed_for(const std::string &wanted, const std::vector<Script> &stage, const Facilities &map);

// The graph of a level's start stage joined to the boot stage's run: the
// nodes of `starts` and of `boot_pending` (the boot run's scripts not
// ended yet, marked in `elsewhere`, without edges: their order is that
// run's). A level's script waits for the boot scripts its header names,
// for those without a header, for those the map's level-after words name
// (by file name, a Provides word, or a facility's providers), and for all
// of them when it is X-Interactive or, by the phases, names $all or lacks
// a required name. Pure; `reports` leaves out what the
// boot run says of its own scripts.
struct JoinedGraph {
    Graph graph;
    std::vector<bool> elsewhere;  // one per node
    std::vector<std::string> reports;
};
JoinedGraph joined_graph(const std::vector<Script> &starts, const std::vector<Script> &boot_pending,
                         const std::vector<Script> &earlier, const Facilities &map);

// The part of the boot stage `starts` that the boot run runs before it lets
// pid 1 go on to the level: what $local_fs needs, and each X-Interactive
// script with what it needs. Such a script reads the console, and a getty
// that the level started on it meanwhile would take the typed line.
std::vector<Script> boot_foreground(const std::vector<Script> &starts, const Facilities &map);

// A level's start stage; `boot_pending`: the boot stage's scripts that its
// run, which this one joined, has not ended yet (none: an ordinary stage).
// `started_before` gives the scripts acted on earlier, besides a stage.
int run_joined_stage(const std::vector<Script> &starts, const std::vector<Script> &boot_pending,
                     const std::function<std::vector<Script>(const std::vector<Script> &)> &started_before,
                     const RunContext &context);

}  // namespace rc
