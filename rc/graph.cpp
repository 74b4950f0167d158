/*
 * Turns the scripts of one stage and what their headers ask for into a graph of waits without
 * cycles, and can flatten that graph into a one-at-a-time order. build_graph first sorts the
 * scripts by name, so a node's index is its rank by name, and the index comparisons further down
 * rest on that. Header words are resolved to providers and become edges, scripts are put into
 * phases, edges towards later phases are dropped, and break_cycles removes what still loops. The
 * edges between phases come last, since they can close no loop by then. serial_order only reads
 * the finished graph.
 */
#include "rc/graph.h"

#include <algorithm>
#include <functional>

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

// Holds references only, so the stage, the earlier scripts and the map must outlive it, and the
// stage must already be sorted: the indexes put into Resolved are positions in it.
struct Builder {
    const std::vector<Script> &stage;  // in name order
    const std::vector<Script> &earlier;
    const Facilities &map;

    // Adds to `r` instead of replacing it, because resolve calls it once for the word and again
    // for each provider of a facility. The script itself is skipped, as a node waiting for itself
    // could never become ready. A match among the earlier scripts gives no node, only `met`.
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

    Resolved resolve(const std::string &word, std::size_t self) const {
        Resolved r;
        providers_of(word, self, r);
        const Facility *f = find_facility(map, word);
        if (f) {
            for (const std::string &p : f->providers)
                providers_of(p, self, r);
            // A facility that is in the map is never unknown, even when none of its providers is
            // present. It then comes back with no nodes and not met, which the caller treats as
            // missing if it was required.
            if (f->by_boot)
                r.met = true;
        } else if (!word.empty() && word[0] == '$' && r.nodes.empty() && !r.met) {
            r.unknown = true;
        }
        return r;
    }
};

// Keeps one edge per origin, word and kind. When the same wait is asked for twice it stays weak
// only if both requests were weak, so a Should- entry can't soften a Required- one, whichever
// comes first.
void add_edge(Node &node, std::size_t from, const std::string &via, bool weak, bool phase = false) {
    for (Edge &e : node.after)
        if (e.from == from && e.via == via && e.phase == phase) {
            e.weak = e.weak && weak;
            return;
        }
    node.after.push_back(Edge{from, via, weak, phase});
}

// Tarjan's strongly connected components over the "after" edges that
// `keep(node, edge)` accepts; returns the components of more than one
// node, each in index order.
template <class Keep>
std::vector<std::vector<std::size_t>> components(const std::vector<Node> &nodes, Keep keep) {
    std::size_t n = nodes.size(), counter = 0;
    // SIZE_MAX in `index` marks a node not visited yet. `stack` holds visited nodes whose
    // component is still open, which is more than the path in `work`: a node may be finished there
    // and still wait for its component's root.
    std::vector<std::size_t> index(n, SIZE_MAX), low(n, 0), stack;
    std::vector<bool> on(n, false);
    std::vector<std::vector<std::size_t>> out;
    // A node on the path and the next of its edges to look at. The explicit path replaces
    // recursion, so a long chain of scripts doesn't deepen the call stack.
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
                // The edge counter moves on before anything is pushed. The push onto `work` below
                // may reallocate it and leave `f` dangling, so `f` must not be used after that
                // push.
                const Edge &e = nodes[f.node].after[f.edge++];
                if (!keep(f.node, e))
                    continue;
                std::size_t next = e.from;
                if (index[next] == SIZE_MAX) {
                    index[next] = low[next] = counter++;
                    stack.push_back(next);
                    on[next] = true;
                    work.push_back({next, 0});
                } else if (on[next]) {
                    low[f.node] = std::min(low[f.node], index[next]);
                }
                continue;
            }
            std::size_t done = f.node;
            work.pop_back();
            // What a finished node can reach counts for its parent too. This is the step a
            // recursive version would do on return from the call.
            if (!work.empty())
                low[work.back().node] = std::min(low[work.back().node], low[done]);
            // Only the first visited node of a component keeps low equal to index. All nodes above
            // it on the stack then belong to it and are popped together.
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
            // A component of one node is no cycle, since no script gets an edge to itself. Sorting
            // matters to break_cycles, which takes index order for name order and searches the
            // component by bisection.
            if (comp.size() > 1) {
                std::sort(comp.begin(), comp.end());
                out.push_back(std::move(comp));
            }
        }
    }
    return out;
}

// A cycle's report lists this many of the edges dropped, then how many more.
constexpr std::size_t listed_edges = 8;

// Breaks every cycle in one go, one report per strongly connected
// component. Inside a component the scripts of a cycle of hard edges go in
// name order; then the component is taken in the order its remaining hard
// edges give (ties by name), and the Should- and X- edges that go against
// that order are dropped. Edges to scripts outside the component stay.
void break_cycles(Graph &g) {
    const std::size_t n = g.nodes.size();
    auto any = [](std::size_t, const Edge &) { return true; };
    std::vector<std::vector<std::size_t>> comps = components(g.nodes, any);
    if (comps.empty())
        return;
    std::vector<std::size_t> comp_of(n, SIZE_MAX), hard_of(n, SIZE_MAX);
    for (std::size_t k = 0; k < comps.size(); ++k)
        for (std::size_t i : comps[k])
            comp_of[i] = k;
    // The SIZE_MAX test keeps two nodes that are both outside any cycle from counting as members
    // of the same component.
    auto hard_inside = [&](std::size_t i, const Edge &e) {
        return !e.weak && comp_of[i] != SIZE_MAX && comp_of[e.from] == comp_of[i];
    };
    std::vector<std::vector<std::size_t>> hard = components(g.nodes, hard_inside);
    std::vector<std::vector<std::size_t>> hard_in_comp(comps.size());
    for (std::size_t h = 0; h < hard.size(); ++h) {
        for (std::size_t i : hard[h])
            hard_of[i] = h;
        // A component of hard edges lies within one of the larger components, because hard_inside
        // follows no edge that leaves it. Its first member therefore tells where all of it
        // belongs.
        hard_in_comp[comp_of[hard[h].front()]].push_back(h);
    }
    // Within a cycle of hard edges, name order: what waits for a script of
    // it that comes later by name no longer does.
    for (std::size_t i = 0; i < n; ++i) {
        if (hard_of[i] == SIZE_MAX)
            continue;
        std::vector<Edge> &after = g.nodes[i].after;
        // Weak edges between the same scripts go as well. If 0 waits for 1, 1 for 2 and 2 for 0,
        // the first two waits are erased and only 2 waiting for 0 stays. Every hard edge left here
        // points to a lower index, so the hard edges can no longer form a cycle and the ordering
        // below reaches every member.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [&](const Edge &e) { return hard_of[e.from] == hard_of[i] && e.from > i; }),
                    after.end());
    }
    // Read for the members of the component at hand only.
    std::vector<std::size_t> waiting(n, 0), position(n, SIZE_MAX);
    for (std::size_t k = 0; k < comps.size(); ++k) {
        const std::vector<std::size_t> &comp = comps[k];
        // The order of the remaining hard edges inside, ties by index.
        std::vector<std::vector<std::size_t>> dependents(comp.size());
        // Maps a node index to its place in the sorted component, so that `dependents` needs room
        // for the component only: in {2, 5, 9}, node 5 has slot 1.
        auto slot = [&](std::size_t i) {
            return static_cast<std::size_t>(std::lower_bound(comp.begin(), comp.end(), i) - comp.begin());
        };
        for (std::size_t i : comp)
            for (const Edge &e : g.nodes[i].after)
                if (hard_inside(i, e)) {
                    // Counted once per edge, not per script. Two edges from the same script under
                    // different words raise the count twice and are also listed twice in
                    // `dependents`, so the count still comes down to 0.
                    ++waiting[i];
                    dependents[slot(e.from)].push_back(i);
                }
        std::vector<std::size_t> ready;  // a min-heap of indexes
        for (std::size_t i : comp)
            if (waiting[i] == 0)
                ready.push_back(i);
        std::make_heap(ready.begin(), ready.end(), std::greater<>());
        std::size_t next = 0;
        while (!ready.empty()) {
            std::pop_heap(ready.begin(), ready.end(), std::greater<>());
            std::size_t i = ready.back();
            ready.pop_back();
            // Suppose a has a weak wait for b, and b a hard wait for a. Only a is ready at first,
            // so a gets position 0 and b position 1. The wait of a for b then goes against the
            // order and is dropped below.
            position[i] = next++;
            for (std::size_t d : dependents[slot(i)])
                if (--waiting[d] == 0) {
                    ready.push_back(d);
                    std::push_heap(ready.begin(), ready.end(), std::greater<>());
                }
        }
        Cycle c;
        // True when weak edges alone had to give way. The waits erased for name order above are
        // not recorded in `dropped`; the report mentions them by its "run in name order" part.
        c.broken_at_weak = hard_in_comp[k].empty();
        for (std::size_t i : comp) {
            c.scripts.push_back(g.nodes[i].name);
            std::vector<Edge> &after = g.nodes[i].after;
            std::vector<std::size_t> dropped;
            after.erase(std::remove_if(after.begin(), after.end(),
                                       [&](const Edge &e) {
                                           // The component test must come first: positions of
                                           // different components are not comparable. Hard edges
                                           // inside the component already agree with the
                                           // positions, so only weak ones are dropped.
                                           bool against = comp_of[e.from] == k && position[e.from] > position[i];
                                           if (against)
                                               dropped.push_back(e.from);
                                           return against;
                                       }),
                        after.end());
            // The same script may have been waited for under several words, which makes several
            // edges but should give one line in the report.
            std::sort(dropped.begin(), dropped.end());
            dropped.erase(std::unique(dropped.begin(), dropped.end()), dropped.end());
            for (std::size_t from : dropped)
                c.dropped.push_back({g.nodes[i].name, g.nodes[from].name});
        }
        std::string message = "cycle among";
        for (const std::string &s : c.scripts)
            message += " " + s;
        std::string parts;
        for (std::size_t d = 0; d < c.dropped.size() && d < listed_edges; ++d)
            parts += (d ? ", " : "") + c.dropped[d].script + " no longer waits for " + c.dropped[d].waited;
        if (c.dropped.size() > listed_edges)
            parts += ", and " + std::to_string(c.dropped.size() - listed_edges) + " more";
        if (hard_in_comp[k].size() == 1 && hard[hard_in_comp[k][0]].size() == comp.size() && parts.empty()) {
            parts = "they run in name order";
        } else {
            for (std::size_t h : hard_in_comp[k]) {
                parts += parts.empty() ? "" : "; ";
                for (std::size_t m = 0; m < hard[h].size(); ++m)
                    parts += (m ? " " : "") + g.nodes[hard[h][m]].name;
                parts += " run in name order";
            }
        }
        g.reports.push_back(message + ": " + parts);
        g.cycles.push_back(std::move(c));
    }
}

}  // namespace

bool script_names(const Script &script, const std::string &word) {
    return script.name == word || contains(script.header.provides, word);
}

Graph build_graph(Action action, const std::vector<Script> &input, const std::vector<Script> &earlier,
                  const Facilities &map) {
    // Node indexes in the result follow this sorted copy, not the order of `input`.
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
        if (!h.present)
            continue;
        const std::vector<std::string> &required = start ? h.required_start : h.required_stop;
        std::vector<std::string> should = start ? h.should_start : h.should_stop;
        // Reached only for scripts with a header, so an "after" line has no effect on a headerless
        // script.
        for (const std::string &extra : extra_after(map, stage[i].name))
            should.push_back(extra);
        for (int strong = 1; strong >= 0; --strong) {
            for (const std::string &word : strong ? required : should) {
                if (word == "$all") {
                    all[i] = true;
                    continue;
                }
                Resolved r = b.resolve(word, i);
                if (r.unknown)
                    note_unknown(word);
                // The direction turns with the action. If a requires b, then on start a waits for
                // b, named by the header's word; on stop b waits for a, named by the script a.
                for (std::size_t p : r.nodes) {
                    // Starting waits for the provider; stopping goes first.
                    if (start)
                        add_edge(g.nodes[i], p, word, !strong);
                    else
                        add_edge(g.nodes[p], i, stage[i].name, !strong);
                }
                // Only required words can be missing. A Should- word without a provider is passed
                // over without a report, unless it is an unknown facility.
                if (strong && r.nodes.empty() && !r.met) {
                    g.nodes[i].missing.push_back(word);
                    g.missing.push_back(Missing{stage[i].name, word});
                    g.reports.push_back(stage[i].name + ": " + (start ? "Required-Start " : "Required-Stop ") +
                                        word + " is provided by nothing" +
                                        (start ? "; it starts after the others" : ""));
                }
            }
        }
        for (const std::string &word : start ? h.start_before : h.stop_after) {
            Resolved r = b.resolve(word, i);
            // These words ask for the reverse of the lists above: on start the named scripts wait
            // for this one, on stop this one waits for them. The edges are weak, so they may be
            // dropped to break a cycle.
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
        // On stop no script changes phase, so hard edges can be dropped here too. Edges within the
        // serial phase must go before the chain by index is added below, as one pointing the other
        // way would close a cycle after break_cycles has run.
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
        if (phase[i] == serial_phase) {
            // Chains each script of the serial phase to the one before it by name, which makes
            // them run one at a time.
            if (previous_serial != SIZE_MAX)
                add_edge(g.nodes[i], previous_serial, g.nodes[previous_serial].name, false, true);
            previous_serial = i;
        }
    }
    return g;
}

// Each round starts again from index 0 and takes the first script whose waits are all done, so a
// script that has just become ready goes ahead of later names. If 0 waits for 2 and the others for
// nothing, the order is 1, 2, 0.
std::vector<std::size_t> serial_order(const Graph &graph) {
    std::size_t n = graph.nodes.size();
    std::vector<std::size_t> order;
    std::vector<bool> done(n, false);
    while (order.size() < n) {
        std::size_t pick = SIZE_MAX;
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
