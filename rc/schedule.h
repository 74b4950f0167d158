// Which nodes of a graph may start now, and what a started node waited
// for. Pure: the executor keeps the node states and the times.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "rc/graph.h"
#include "rc/state_file.h"

namespace rc {

// `elsewhere`: run by another runner (the boot stage's, which a level's
// run joins); it ends when that run says so and never starts here.
enum class NodeRun { waiting, running, done, elsewhere };

// The waiting nodes whose edges have all ended, in index order, at most
// `limit` running at once. An X-Interactive node runs alone: once one is
// ready, nothing else starts until the running nodes have ended, then it
// starts by itself, and nothing starts while it runs.
std::vector<std::size_t> ready_nodes(const Graph &graph, const std::vector<NodeRun> &run, int limit);

// The names node `index` waited for (the labels of its edges: what the
// header gave, and the scripts its phase waited for), the one that ended
// last first; `ended` holds each node's end time. A name provided by
// several nodes ended when the last did.
std::vector<std::string> waited_for(const Graph &graph, std::size_t index, const std::vector<Stamp> &ended);

// At most twice the processors, at least two.
int parallel_limit(long processors);

}  // namespace rc
