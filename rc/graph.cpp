/*
 * Sorts a stage's scripts by name, makes a node of each and turns the words of their headers into
 * edges that say who waits for whom. A script's position in the sorted list is its node's index,
 * and edges, phases and cycles refer to scripts by it. The order of steps matters: header edges
 * first, then a phase number per node, then removal of the edges the phases overrule, then cycle
 * breaking, and last the edges that hold the phases apart. serial_order reads the finished graph
 * and needs it free of cycles.
 */
#include "rc/graph.h"

#include <algorithm>

namespace rc {

namespace {

bool contains(const std::vector<std::string> &list, const std::string &word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// What a name in a header stands for within one stage.
struct Resolved {
    std::vector<std::size_t> nodes;  // providers in the stage
    bool met = false;                // met outside the stage (earlier, boot)
    bool unknown = false;            // a $facility nobody knows
};

// Holds references only, so the sorted stage, the earlier scripts and the map must outlive it, and
// the stage must not be reordered while indexes from it are in use.
struct Builder {
    const std::vector<Script> &stage;  // in name order
    const std::vector<Script> &earlier;
    const Facilities &map;

    // Adds to r instead of returning a result, so that resolve can gather a word and all its
    // mapped providers in one Resolved. The script at self is skipped: one that names something it
    // provides itself must not wait for itself.
    void providers_of(const std::string &word, std::size_t self, Resolved &r) const {
        for (std::size_t i = 0; i < stage.size(); ++i)
            if (i != self && script_names(stage[i], word) && !contains_index(r.nodes, i))
                r.nodes.push_back(i);
        for (const Script &s : earlier)
            if (script_names(s, word))
                r.met = true;
    }

    static bool contains_index(const std::vector<std::size_t> &v, std::size_t i) {
        return std::find(v.begin(), v.end(), i) != v.end();
    }

    // The word is tried as a plain name first and then through the map, and both results count. If
    // "$network" maps to two providers and only one is in the stage, nodes holds that one and
    // nothing is missing. A mapped facility with no provider present is not unknown, but it stays
    // unmet unless the boot script or an earlier script meets it.
    Resolved resolve(const std::string &word, std::size_t self) const {
        Resolved r;
        providers_of(word, self, r);
        const Facility *f = find_facility(map, word);
        if (f) {
            for (const std::string &p : f->providers)
                providers_of(p, self, r);
            if (f->by_boot)
                r.met = true;
        } else if (!word.empty() && word[0] == '$' && r.nodes.empty() && !r.met) {
            r.unknown = true;
        }
        return r;
    }
};

// Equal edges are merged, and the merged one is weak only if both were: a name in both
// Required-Start and Should-Start gives one hard edge, which cycle breaking may not pick as a weak
// one. Two different words for the same provider stay two edges.
void add_edge(Node &node, std::size_t from, const std::string &via, bool weak, bool phase = false) {
    for (Edge &e : node.after)
        if (e.from == from && e.via == via && e.phase == phase) {
            e.weak = e.weak && weak;
            return;
        }
    node.after.push_back(Edge{from, via, weak, phase});
}

// Tarjan's strongly connected components over the "after" edges; returns
// the components of more than one node, each in index order.
std::vector<std::vector<std::size_t>> components(const std::vector<Node> &nodes) {
    // SIZE_MAX in index marks a node not yet visited; low is the smallest index known to be
    // reachable from the node among those still on the stack.
    std::size_t n = nodes.size(), counter = 0;
    std::vector<std::size_t> index(n, SIZE_MAX), low(n, 0), stack;
    std::vector<bool> on(n, false);
    std::vector<std::vector<std::size_t>> out;
    // One level of the depth-first walk, kept in a vector instead of on the call stack: the node
    // and the next of its edges to follow.
    struct Frame {
        std::size_t node, edge;
    };
    for (std::size_t start = 0; start < n; ++start) {
        if (index[start] != SIZE_MAX)
            continue;
        std::vector<Frame> work{{start, 0}};
        index[start] = low[start] = counter++;
        stack.push_back(start);
        on[start] = true;
        while (!work.empty()) {
            Frame &f = work.back();
            if (f.edge < nodes[f.node].after.size()) {
                std::size_t next = nodes[f.node].after[f.edge++].from;
                if (index[next] == SIZE_MAX) {
                    index[next] = low[next] = counter++;
                    stack.push_back(next);
                    on[next] = true;
                    // This may move the frames and leave f dangling, so the edge counter was
                    // advanced beforehand and f is not used afterwards.
                    work.push_back({next, 0});
                } else if (on[next]) {
                    // A node off the stack belongs to a component already closed; counting it
                    // would join two components that have no cycle in common.
                    low[f.node] = std::min(low[f.node], index[next]);
                }
                continue;
            }
            // Copied because f refers to the frame that the next line removes.
            std::size_t done = f.node;
            work.pop_back();
            if (!work.empty())
                low[work.back().node] = std::min(low[work.back().node], low[done]);
            if (low[done] != index[done])
                continue;
            std::vector<std::size_t> comp;
            std::size_t member;
            do {
                member = stack.back();
                stack.pop_back();
                on[member] = false;
                comp.push_back(member);
            } while (member != done);
            // A lone node is no cycle, since resolve never gives a script an edge to itself.
            if (comp.size() > 1) {
                std::sort(comp.begin(), comp.end());
                out.push_back(std::move(comp));
            }
        }
    }
    return out;
}

// Each pass takes at least one edge out of every component, so the loop ends. One removal may
// leave a component still cyclic, for example when two words gave two edges between the same
// scripts; the next pass finds it again and records a further cycle.
void break_cycles(Graph &g) {
    for (;;) {
        std::vector<std::vector<std::size_t>> comps = components(g.nodes);
        if (comps.empty())
            return;
        for (const std::vector<std::size_t> &comp : comps) {
            // The binary search relies on components returning its indexes sorted.
            auto inside = [&](std::size_t i) { return std::binary_search(comp.begin(), comp.end(), i); };
            Cycle c;
            for (std::size_t i : comp)
                c.scripts.push_back(g.nodes[i].name);
            // The first weak edge inside, by the names of its ends.
            std::size_t at_node = SIZE_MAX, at_edge = 0;
            // Takes the waiting script that comes first by name and, of its edges, the first weak
            // one in the order they were added. Once at_node is set, the inner loop does nothing
            // for the remaining scripts.
            for (std::size_t i : comp)
                for (std::size_t k = 0; k < g.nodes[i].after.size() && at_node == SIZE_MAX; ++k)
                    if (g.nodes[i].after[k].weak && inside(g.nodes[i].after[k].from)) {
                        at_node = i;
                        at_edge = k;
                    }
            std::string message = "cycle among";
            for (const std::string &s : c.scripts)
                message += " " + s;
            if (at_node != SIZE_MAX) {
                c.broken_at_weak = true;
                // Both names are read before the erase, after which at_edge would denote another
                // edge or none.
                c.broken_from = g.nodes[g.nodes[at_node].after[at_edge].from].name;
                c.broken_to = g.nodes[at_node].name;
                g.nodes[at_node].after.erase(g.nodes[at_node].after.begin() + static_cast<long>(at_edge));
                message += ": " + c.broken_to + " no longer waits for " + c.broken_from;
            } else {
                // Only hard edges: the scripts of the cycle go in name order.
                for (std::size_t i : comp) {
                    // With members 2, 5 and 7, node 2 drops its edges from 5 and 7, node 5 drops
                    // the one from 7, and node 7 keeps its own. What remains leads from lower to
                    // higher index and cannot form a cycle; edges to scripts outside stay.
                    std::vector<Edge> &after = g.nodes[i].after;
                    after.erase(std::remove_if(after.begin(), after.end(),
                                               [&](const Edge &e) { return inside(e.from) && e.from > i; }),
                                after.end());
                }
                message += ": they run in name order";
            }
            g.reports.push_back(message);
            g.cycles.push_back(std::move(c));
        }
    }
}

}  // namespace

bool script_names(const Script &script, const std::string &word) {
    return script.name == word || contains(script.header.provides, word);
}

Graph build_graph(Action action, const std::vector<Script> &input, const std::vector<Script> &earlier,
                  const Facilities &map) {
    // Sorted as a copy, so the caller's list keeps its order.
    std::vector<Script> stage = input;
    std::sort(stage.begin(), stage.end(), [](const Script &a, const Script &b) { return a.name < b.name; });
    Builder b{stage, earlier, map};
    // The map's "after" lines add their words to Should-Start and to
    // Should-Stop: started after them, stopped before them.
    Graph g;
    g.action = action;
    std::size_t n = stage.size();
    for (const Script &s : stage) {
        Node node;
        node.name = s.name;
        node.headerless = !s.header.present;
        node.interactive = s.header.interactive;
        g.nodes.push_back(std::move(node));
    }
    const bool start = action == Action::start;
    std::vector<bool> all(n, false);
    auto note_unknown = [&](const std::string &word) {
        if (!contains(g.unknown, word)) {
            g.unknown.push_back(word);
            g.reports.push_back("unknown facility " + word);
        }
    };
    for (std::size_t i = 0; i < n; ++i) {
        const LsbHeader &h = stage[i].header;
        // A headerless script gets no edges of its own here, not even from the map's "after"
        // lines, but others can still name it by its file name.
        if (!h.present)
            continue;
        const std::vector<std::string> &required = start ? h.required_start : h.required_stop;
        std::vector<std::string> should = start ? h.should_start : h.should_stop;
        for (const std::string &extra : extra_after(map, stage[i].name))
            should.push_back(extra);
        // The first round takes the required words, the second the should words; "$all" counts in
        // either.
        for (int strong = 1; strong >= 0; --strong) {
            for (const std::string &word : strong ? required : should) {
                if (word == "$all") {
                    all[i] = true;
                    continue;
                }
                Resolved r = b.resolve(word, i);
                if (r.unknown)
                    note_unknown(word);
                for (std::size_t p : r.nodes) {
                    // Starting waits for the provider; stopping goes first.
                    if (start)
                        add_edge(g.nodes[i], p, word, !strong);
                    else
                        add_edge(g.nodes[p], i, stage[i].name, !strong);
                }
                // Words met by an earlier script or by boot give no edge but are not missing
                // either. When stopping, a missing word is reported but does not change the phase.
                if (strong && r.nodes.empty() && !r.met) {
                    g.nodes[i].missing.push_back(word);
                    g.missing.push_back(Missing{stage[i].name, word});
                    g.reports.push_back(stage[i].name + ": " + (start ? "Required-Start " : "Required-Stop ") +
                                        word + " is provided by nothing" +
                                        (start ? "; it starts after the others" : ""));
                }
            }
        }
        // These run opposite to the edges above and are weak throughout. A word that no other
        // script of the stage provides adds nothing and is not reported.
        for (const std::string &word : start ? h.start_before : h.stop_after) {
            Resolved r = b.resolve(word, i);
            for (std::size_t p : r.nodes) {
                if (start)
                    add_edge(g.nodes[p], i, stage[i].name, true);
                else
                    add_edge(g.nodes[i], p, word, true);
            }
        }
    }

    // Phases: each node of a later phase waits for every node of the earlier
    // ones. Start: headered (0), $all (1), missing a requirement (2),
    // headerless (3, one at a time). Stop: headerless (0, one at a time),
    // $all (1), the rest (2).
    std::vector<int> phase(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // The most restrictive case wins: a script with "$all" and a missing requirement gets 2,
        // not 1.
        if (start)
            phase[i] = g.nodes[i].headerless ? 3 : !g.nodes[i].missing.empty() ? 2 : all[i] ? 1 : 0;
        else
            phase[i] = g.nodes[i].headerless ? 0 : all[i] ? 1 : 2;
    }
    const int serial_phase = start ? 3 : 0;
    if (start) {
        // Whoever needs a later-phase script joins that phase.
        for (bool changed = true; changed;) {
            changed = false;
            for (std::size_t i = 0; i < n; ++i)
                for (const Edge &e : g.nodes[i].after)
                    if (!e.weak && phase[e.from] > phase[i]) {
                        phase[i] = phase[e.from];
                        changed = true;
                    }
        }
    }
    // An edge towards a later phase cannot be honoured; within the phase
    // that runs one at a time, name order rules.
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<Edge> &after = g.nodes[i].after;
        // This must come before cycle breaking. Afterwards no edge leads from a later phase to an
        // earlier one, so a cycle can only lie within one phase, and the serial phase has no edges
        // left to form one. The phase edges added last therefore cannot close a new cycle.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [&](const Edge &e) {
                                       return phase[e.from] > phase[i] ||
                                              (phase[i] == serial_phase && phase[e.from] == serial_phase);
                                   }),
                    after.end());
    }
    break_cycles(g);
    std::size_t previous_serial = SIZE_MAX;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            if (phase[j] < phase[i])
                add_edge(g.nodes[i], j, g.nodes[j].name, false, true);
        // Chains the serial scripts: with indexes 4, 6 and 9 in that phase, 6 waits for 4 and 9
        // for 6.
        if (phase[i] == serial_phase) {
            if (previous_serial != SIZE_MAX)
                add_edge(g.nodes[i], previous_serial, g.nodes[previous_serial].name, false, true);
            previous_serial = i;
        }
    }
    return g;
}

std::vector<std::size_t> serial_order(const Graph &graph) {
    std::size_t n = graph.nodes.size();
    std::vector<std::size_t> order;
    std::vector<bool> done(n, false);
    while (order.size() < n) {
        std::size_t pick = SIZE_MAX;
        // Each round searches again from index 0, so the first ready script by name is taken. If 0
        // waits for 2 and 1 waits for nothing, the order is 1, 2, 0.
        for (std::size_t i = 0; i < n && pick == SIZE_MAX; ++i) {
            if (done[i])
                continue;
            bool ready = true;
            for (const Edge &e : graph.nodes[i].after)
                ready = ready && done[e.from];
            if (ready)
                pick = i;
        }
        if (pick == SIZE_MAX)
            break;  // not reached: build_graph leaves no cycle
        done[pick] = true;
        order.push_back(pick);
    }
    return order;
}

}  // namespace rc
