/*
 * Turns lists of scripts into a graph with one job per node and hands both to run_graph. An
 * ordinary stage takes the path through run_stage; a level that joined the boot stage's run takes
 * run_joined_stage, whose graph also holds the boot scripts still pending, as nodes to wait for
 * but not to start. needed_for cuts out the part of a stage that one name depends on, and
 * boot_foreground is built from it. Jobs and `elsewhere` flags belong to nodes by index alone, so
 * the node order must stay fixed once a graph is built.
 */
#include "rc/stages.h"

#include <unistd.h>

#include "rc/scripts.h"

namespace rc {

namespace {

// udev installed without an init script: the runner starts the daemon the
// facility map names and has the kernel's devices announced again. The
// daemon's path is $0 of this shell text.
constexpr const char *udev_steps =
    "\"$0\" --daemon && udevadm trigger --type=subsystems --action=add && "
    "udevadm trigger --type=devices --action=add && udevadm settle";

}  // namespace

const Script *find_script(const std::vector<Script> &all, const std::string &name) {
    for (const Script &s : all)
        if (s.name == name)
            return &s;
    return nullptr;
}

// Jobs are pushed in node order, one for each node, because run_graph pairs the two lists by
// index.
std::vector<Job> jobs_for(const Graph &graph, Action action, const Facilities &map) {
    std::vector<Job> jobs;
    for (const Node &node : graph.nodes) {
        Job job;
        // All three conditions must hold: a udev script on disk is preferred, and without a daemon
        // path in the map there is nothing to put in $0. The steps are chained with &&, so the
        // first that fails ends the shell and gives the job its exit status.
        if (node.name == "udev" && !map.udevd.empty() && access("/etc/init.d/udev", F_OK) != 0) {
            job.argv = {"/bin/sh", "-c", udev_steps, map.udevd};
        } else {
            std::string path = std::string(scripts_folder) + "/" + node.name;
            job.argv = {path, action_word(action)};
            // Checked here, before anything is started, so that run_graph can record the script as
            // skipped instead of trying it.
            job.not_executable = access(path.c_str(), X_OK) != 0;
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

int run_stage(Action action, const std::vector<Script> &stage, const std::vector<Script> &earlier,
              const RunContext &context) {
    if (stage.empty())
        return 0;
    Graph graph = build_graph(action, stage, earlier, *context.map);
    for (const std::string &r : graph.reports)
        report(context, r);
    return run_graph(graph, jobs_for(graph, action, *context.map), context);
}

// Works by adding a made-up script that requires `wanted`, letting build_graph resolve it, and
// walking the edges back from that node. Facilities and plain names are thus resolved just as in a
// real run. The result follows the graph's node order, not the order in which the walk found the
// scripts.
std::vector<Script> needed_for(const std::string &wanted, const std::vector<Script> &stage,
                                   const Facilities &map) {
    // The control character keeps the probe from sharing a name with a script on disk, since
    // read_scripts takes only names that the state file can record.
    Script probe{"\x01probe", {}};
    probe.header.present = true;
    probe.header.required_start = {wanted};
    std::vector<Script> with = stage;
    with.push_back(probe);
    Graph graph = build_graph(Action::start, with, {}, map);
    std::vector<bool> take(graph.nodes.size(), false);
    std::vector<std::size_t> work;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
        if (graph.nodes[i].name == probe.name)
            for (const Edge &e : graph.nodes[i].after)
                if (!e.phase)
                    work.push_back(e.from);
    // Phase edges are left out here as for the probe above, since they give order and not need;
    // following them would pull in unrelated scripts. A node already taken is passed over, which
    // also ends the walk when edges form a loop.
    while (!work.empty()) {
        std::size_t i = work.back();
        work.pop_back();
        if (take[i])
            continue;
        take[i] = true;
        for (const Edge &e : graph.nodes[i].after)
            if (!e.phase)
                work.push_back(e.from);
    }
    std::vector<Script> out;
    for (std::size_t i = 0; i < graph.nodes.size(); ++i)
        if (take[i])
            out.push_back(*find_script(stage, graph.nodes[i].name));
    return out;
}

JoinedGraph joined_graph(const std::vector<Script> &starts, const std::vector<Script> &boot_pending,
                         const std::vector<Script> &earlier, const Facilities &map) {
    std::vector<Script> stage = starts;
    stage.insert(stage.end(), boot_pending.begin(), boot_pending.end());
    JoinedGraph out;
    out.graph = build_graph(Action::start, stage, earlier, map);
    Graph &graph = out.graph;
    // The boot nodes stay in the graph although they lose their edges, because edges of the
    // level's nodes refer to them by index.
    for (Node &node : graph.nodes) {
        out.elsewhere.push_back(find_script(boot_pending, node.name) != nullptr);
        if (out.elsewhere.back())
            node.after.clear();  // the other run's order, not this one's
    }
    // Call this only for a node marked in `elsewhere`: it dereferences the lookup in boot_pending,
    // which finds nothing for the level's own scripts. The loop below therefore tests the flag
    // first.
    auto named_by_map = [&](std::size_t h) {
        const Script &s = *find_script(boot_pending, graph.nodes[h].name);
        for (const std::string &word : map.level_after) {
            if (script_names(s, word))
                return true;
            if (const Facility *f = find_facility(map, word))
                for (const std::string &provider : f->providers)
                    if (script_names(s, provider))
                        return true;
        }
        return false;
    };
    // Beside the edges its header gives (built above with the boot's
    // scripts in the stage), a headerless boot script may be anything an
    // old-style boot needs, and an X-Interactive script takes the console.
    for (std::size_t i = 0; i < graph.nodes.size(); ++i) {
        if (out.elsewhere[i])
            continue;
        for (std::size_t h = 0; h < graph.nodes.size(); ++h)
            if (out.elsewhere[h] && (graph.nodes[h].headerless || graph.nodes[i].interactive || named_by_map(h)))
                graph.nodes[i].after.push_back(Edge{h, graph.nodes[h].name, false, true});
    }
    // What the boot stage's run says of its own scripts is not said twice.
    for (const std::string &r : graph.reports) {
        // A report counts as the boot run's when it begins with the script's name, a colon and a
        // space; rfind with position 0 tests just the beginning.
        bool theirs = false;
        for (const Script &s : boot_pending)
            theirs = theirs || r.rfind(s.name + ": ", 0) == 0;
        if (!theirs)
            out.reports.push_back(r);
    }
    return out;
}

std::vector<Script> boot_foreground(const std::vector<Script> &starts, const Facilities &map) {
    std::vector<Script> first = needed_for("$local_fs", starts, map);
    for (const Script &s : starts) {
        if (!s.header.interactive)
            continue;
        // Leaving out what `first` already holds keeps a script that several others need from
        // appearing twice.
        std::vector<Script> more = minus(needed_for(s.name, starts, map), first);
        first.insert(first.end(), more.begin(), more.end());
    }
    return first;
}

int run_joined_stage(const std::vector<Script> &starts, const std::vector<Script> &boot_pending,
                     const std::function<std::vector<Script>(const std::vector<Script> &)> &started_before,
                     const RunContext &context) {
    if (boot_pending.empty())
        return run_stage(Action::start, starts, started_before(starts), context);
    // With nothing of its own to start, the level returns at once and does not wait for the boot
    // scripts.
    if (starts.empty())
        return 0;
    // The pending boot scripts are part of the stage passed to started_before, so that they are
    // not counted among those acted on earlier while they may still be running.
    std::vector<Script> stage = starts;
    stage.insert(stage.end(), boot_pending.begin(), boot_pending.end());
    JoinedGraph joined = joined_graph(starts, boot_pending, started_before(stage), *context.map);
    std::vector<Job> jobs = jobs_for(joined.graph, Action::start, *context.map);
    for (std::size_t i = 0; i < jobs.size(); ++i)
        jobs[i].elsewhere = joined.elsewhere[i];
    for (const std::string &r : joined.reports)
        report(context, r);
    return run_graph(joined.graph, jobs, context);
}

// Compares by name only and keeps the order of `all`.
std::vector<Script> minus(const std::vector<Script> &all, const std::vector<Script> &gone) {
    std::vector<Script> out;
    for (const Script &s : all)
        if (!find_script(gone, s.name))
            out.push_back(s);
    return out;
}

}  // namespace rc
