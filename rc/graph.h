// The order of one stage's scripts: a dependency graph built from their
// LSB headers and the facility map. Pure.
//
// Start: a script waits for the scripts of the stage that provide what its
// Required-Start and Should-Start name, and for those that name it in
// X-Start-Before. A name is provided by a script of the stage (its file
// name or a Provides word), or, for a $facility, by the providers the
// facility map lists. A name that no script of the stage provides is met
// when a script acted on earlier (an earlier stage, the state file)
// provides it, or when the facility map says the boot script meets it.
// Otherwise a Required-Start is missing: it is reported and the script
// starts after every other headered script of the stage (it may still
// work: a daemon started late beats a machine without it). A Should-Start
// that nothing provides is ignored. $all: after every other headered
// script. Scripts without a header: after all headered ones, one at a
// time, in name order. The facility map's "after" lines add words to a
// script's Should-Start and Should-Stop.
//
// Stop: the reverse. A script stops before the scripts its Required-Stop
// and Should-Stop name, and after those its X-Stop-After names; $all in
// Required-Stop makes it stop before every other.
//
// Cycles are broken at Should- (or X-) edges where they suffice; the
// scripts of a cycle of Required- edges run in name order. Each strongly
// connected component is one report: its scripts and the edges dropped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rc/facilities.h"
#include "rc/lsb_header.h"
#include "rc/state_file.h"

namespace rc {

struct Script {
    std::string name;   // file name in /etc/init.d
    LsbHeader header;
};

// "node `from` ends its action before this one starts", and the name the
// header gave for it (a $facility, a Provides word, or a script name); an
// edge of the phases names the script waited for.
struct Edge {
    std::size_t from = 0;
    std::string via;
    bool weak = false;   // from Should-*, X-Start-Before or X-Stop-After
    bool phase = false;  // from the phases ($all, missing, headerless), not a header
};

struct Node {
    std::string name;
    bool headerless = false;
    bool interactive = false;
    std::vector<Edge> after;            // what must end first
    std::vector<std::string> missing;   // required names nothing provides
};

struct Missing {
    std::string script;
    std::string name;
};

// An edge that breaking a cycle removed: `script` no longer waits for
// `waited`.
struct DroppedEdge {
    std::string script, waited;
};

// One strongly connected component of the edges, and how it was broken.
struct Cycle {
    std::vector<std::string> scripts;   // in name order
    bool broken_at_weak = false;        // else some of them go in name order
    std::vector<DroppedEdge> dropped;   // by the names of their ends
};

struct Graph {
    Action action = Action::start;
    std::vector<Node> nodes;            // in name order of the stage's scripts
    std::vector<Missing> missing;       // missing Required-Start/-Stop names
    std::vector<std::string> unknown;   // $facilities neither mapped nor provided
    std::vector<Cycle> cycles;
    // The same facts as messages for the console and the log.
    std::vector<std::string> reports;
};

// True when `word` names `script`: its file name or a Provides word.
bool script_names(const Script &script, const std::string &word);

// The graph of `stage` (the scripts to act on, any order, names unique).
// `earlier`: scripts acted on before this stage (their names and Provides
// count as met). The result is acyclic: every edge's `from` ends before
// its node may start, and the nodes can be taken in some order.
Graph build_graph(Action action, const std::vector<Script> &stage, const std::vector<Script> &earlier,
                  const Facilities &map);

// The nodes' indexes in one order that honours every edge (a stable
// topological order, ties by name), for the serial case and the tests.
std::vector<std::size_t> serial_order(const Graph &graph);

}  // namespace rc
