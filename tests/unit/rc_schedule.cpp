// Who may start now, and what a started script waited for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rc/schedule.h"

namespace {

using rc::NodeRun;
// Short names so that a row of the table below reads as one state per node, in index order.
constexpr NodeRun W = NodeRun::waiting, R = NodeRun::running, D = NodeRun::done;

// An edge is written {to, from}: {2, 0} makes node 2 wait for node 0.
rc::Graph graph_of(const std::vector<std::pair<std::string, bool>> &nodes,
                   const std::vector<std::pair<std::size_t, std::size_t>> &edges) {
    rc::Graph g;
    for (const auto &[name, interactive] : nodes) {
        rc::Node n;
        n.name = name;
        n.interactive = interactive;
        g.nodes.push_back(n);
    }
    // Runs after all nodes exist, because each edge copies the name of the node it comes from.
    for (const auto &[to, from] : edges)
        g.nodes[to].after.push_back(rc::Edge{from, g.nodes[from].name, false});
    return g;
}

TEST(RcSchedule, ReadyNodes) {
    // 0 a, 1 b, 2 c (after a), 3 ask (interactive, after c), 4 d
    rc::Graph g =
        graph_of({{"a", false}, {"b", false}, {"c", false}, {"ask", true}, {"d", false}}, {{2, 0}, {3, 2}});
    rc::Graph plain = graph_of({{"a", false}, {"b", false}, {"c", false}}, {{2, 0}});
    rc::Graph free = graph_of({{"a", false}, {"b", false}, {"c", false}, {"d", false}}, {});
    struct Case {
        const rc::Graph *graph;
        std::vector<NodeRun> run;
        int limit;
        std::vector<std::size_t> ready;
    } cases[] = {
        {&plain, {W, W, W}, 8, {0, 1}},
        {&plain, {W, W, W}, 1, {0}},
        {&plain, {R, W, W}, 2, {1}},
        {&plain, {R, R, W}, 2, {}},
        {&plain, {D, R, W}, 8, {2}},
        // The running ones take their places of the limit.
        {&free, {R, W, W, W}, 2, {1}},
        {&free, {R, D, R, W}, 2, {}},
        {&free, {R, D, W, W}, 3, {2, 3}},
        // The interactive one is ready: nothing more starts until the
        // running ones end, then it starts alone.
        {&g, {R, W, W, W, W}, 8, {1, 4}},
        {&g, {D, W, W, W, W}, 8, {1, 2, 4}},
        {&g, {D, R, D, W, W}, 8, {}},
        {&g, {D, D, D, W, W}, 8, {3}},
        {&g, {D, D, D, W, W}, 1, {3}},
        {&g, {D, D, D, R, W}, 8, {}},
        {&g, {D, D, D, D, W}, 8, {4}},
        // Ready with others and nothing running: it goes first, alone.
        {&g, {D, W, D, W, W}, 8, {3}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rc::ready_nodes(*c.graph, c.run, c.limit), c.ready);
    EXPECT_EQ(rc::parallel_limit(4), 8);
    EXPECT_EQ(rc::parallel_limit(0), 2);
    EXPECT_EQ(rc::parallel_limit(-1), 2);
}

TEST(RcSchedule, WaitedForLatestFirstOneNamePerFacility) {
    rc::Graph g = graph_of({{"a", false}, {"b", false}, {"n1", false}, {"n2", false}, {"x", false}}, {});
    // Edges are {from, name, phase}. A phase edge is reported under its script's name, and the
    // empty name is left out.
    g.nodes[4].after = {{0, "a", false}, {1, "b", true}, {2, "$network", false}, {3, "$network", false},
                        {0, "", false}};
    std::vector<rc::Stamp> ended = {30, 10, 20, 40, rc::no_stamp};
    // n1 (20) and n2 (40) share $network, which is listed once at the later stamp: 40, then a at
    // 30, b at 10. With n2 at 5, n1's 20 decides and $network falls behind a.
    EXPECT_EQ(rc::waited_for(g, 4, ended), (std::vector<std::string>{"$network", "a", "b"}));
    ended[3] = 5;
    EXPECT_EQ(rc::waited_for(g, 4, ended), (std::vector<std::string>{"a", "$network", "b"}));
    EXPECT_TRUE(rc::waited_for(g, 0, ended).empty());
}

}  // namespace
