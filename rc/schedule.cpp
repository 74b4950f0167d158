/*
 * Decides from node states and end times alone what may start and what a node waited for. The run
 * loop calls ready_nodes again after each change and passes the limit left to it, which can be
 * zero or negative.
 */
#include "rc/schedule.h"

#include <algorithm>

namespace rc {

std::vector<std::size_t> ready_nodes(const Graph &graph, const std::vector<NodeRun> &run, int limit) {
    int running = 0;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (run[i] != NodeRun::running)
            continue;
        if (graph.nodes[i].interactive)
            return {};
        ++running;
    }
    std::vector<std::size_t> ready;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (run[i] != NodeRun::waiting)
            continue;
        bool met = true;
        for (const Edge &e : graph.nodes[i].after)
            met = met && run[e.from] == NodeRun::done;
        if (!met)
            continue;
        if (graph.nodes[i].interactive) {
            if (running == 0)
                return {i};
            // Drops the nodes already gathered too; otherwise new starts could keep the
            // interactive one waiting forever.
            return {};  // let the running ones end first
        }
        ready.push_back(i);
    }
    // With a limit of 4, 3 running and 3 ready, only the first is returned.
    if (static_cast<int>(ready.size()) > limit - running)
        ready.resize(static_cast<std::size_t>(std::max(0, limit - running)));
    return ready;
}

std::vector<std::string> waited_for(const Graph &graph, std::size_t index, const std::vector<Stamp> &ended) {
    std::vector<std::pair<Stamp, std::string>> labels;
    for (const Edge &e : graph.nodes[index].after) {
        if (e.via.empty())
            continue;
        auto it = std::find_if(labels.begin(), labels.end(), [&](const auto &l) { return l.second == e.via; });
        if (it == labels.end())
            labels.emplace_back(ended[e.from], e.via);
        else
            it->first = std::max(it->first, ended[e.from]);
    }
    // Stable, so labels with equal stamps keep the order of the edges.
    std::stable_sort(labels.begin(), labels.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    std::vector<std::string> out;
    for (auto &l : labels)
        out.push_back(std::move(l.second));
    return out;
}

// 4 processors give 8, an unknown count (-1) gives 2, and the cap at 512 gives 1024.
int parallel_limit(long processors) { return processors < 1 ? 2 : static_cast<int>(std::min(processors, 512L) * 2); }

}  // namespace rc
