// The runner's order: facility map, dependency graph, cycles and missing
// requirements, and the level plan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "rc/facilities.h"
#include "rc/graph.h"
#include "rc/plan.h"
#include "rc/schedule.h"
#include "rc/stages.h"
#include "tests/support/rc_debian_headers.h"

namespace {

using Words = std::vector<std::string>;

// Hands the whole stock file to the parser as one string. The checks use EXPECT because gtest's
// ASSERT macros return without a value, which a function that returns a map cannot do; a failed
// check is recorded and the caller still gets a map.
rc::Facilities stock_map() {
    std::ifstream in(VELMORA_STOCK_DIR "/facilities");
    EXPECT_TRUE(in) << "stock/facilities is missing";
    std::stringstream text;
    text << in.rdbuf();
    rc::Facilities map = rc::parse_facilities(text.str());
    // The message is evaluated only when the expectation fails, so problems[0] is not read from an
    // empty vector. The same pattern is used below for reports.
    EXPECT_TRUE(map.problems.empty()) << map.problems[0];
    return map;
}

rc::Script script(const std::string &name, const std::string &text) {
    return rc::Script{name, rc::parse_lsb_header(text)};
}

// A header from its fields: "Provides: x" lines, one string per line.
rc::Script headed(const std::string &name, const Words &lines) {
    // With {"Required-Start: a"} the text is the BEGIN line, "# Required-Start: a" and the END
    // line. Without a Provides line the script still answers to its own name, which the tests
    // below rely on.
    std::string text = "### BEGIN INIT INFO\n";
    for (const std::string &l : lines)
        text += "# " + l + "\n";
    return script(name, text + "### END INIT INFO\n");
}

// A text with no INIT INFO block. The graph puts such scripts in a phase of their own: last on
// start, first on stop.
rc::Script headerless(const std::string &name) { return script(name, "#!/bin/sh\n"); }

// serial_order gives indices into g.nodes. Turning them into names lets a test state the order
// without depending on where a script stood in the input.
Words order_of(const rc::Graph &g) {
    Words out;
    for (std::size_t i : rc::serial_order(g))
        out.push_back(g.nodes[i].name);
    return out;
}

// Returns a reference into g.nodes, not a copy: tests below subtract g.nodes.data() from its
// address to get the node's index. An unknown name fails the test, but the caller still gets a
// node to go on with.
const rc::Node &node(const rc::Graph &g, const std::string &name) {
    for (const rc::Node &n : g.nodes)
        if (n.name == name)
            return n;
    ADD_FAILURE() << "no node " << name;
    return g.nodes.front();
}

// The names a node's header makes it wait for, as "via<-from".
Words waits(const rc::Graph &g, const std::string &name) {
    // Phase edges are left out: they come from the place of a whole group ($all, missing
    // requirement, no header) and not from a name that was asked for. Use waits_for to see those
    // too.
    Words out;
    for (const rc::Edge &e : node(g, name).after)
        if (!e.phase)
            out.push_back(e.via + "<-" + g.nodes[e.from].name);
    // Sorted so that expectations don't depend on the order in which edges were added;
    // "$network<-networking" comes before "$time<-hwclock.sh".
    std::sort(out.begin(), out.end());
    return out;
}

// Looks at direct edges only, phase edges included. A script that is reached through a third one
// does not count.
bool waits_for(const rc::Graph &g, const std::string &name, const std::string &other) {
    for (const rc::Edge &e : node(g, name).after)
        if (g.nodes[e.from].name == other)
            return true;
    return false;
}

// The order matters to one caller, which removes procps by its position, index 2. The script name
// hwclock.sh differs from the name hwclock that its header provides.
std::vector<rc::Script> debian_boot_stage() {
    using namespace debian_headers;
    return {script("udev", udev), script("networking", networking), script("procps", procps),
            script("kmod", kmod), script("hwclock.sh", hwclock)};
}

TEST(RcFacilities, ParsesEntriesTimeoutsAndFaults) {
    rc::Facilities map = rc::parse_facilities(
        "# comment\n"
        "$network networking boot  # trailing comment\n"
        "$portmap rpcbind portmap\n"
        "mountkernfs boot\n"
        "timeout * 60\n"
        "timeout udev 0\n"
        "$lonely\n"
        "$portmap again\n"
        "timeout x\n"
        "timeout x ten\n"
        "udevd relative/path\n"
        "after networking udev $time\n"
        "after lonely\n"
        "udevd /lib/systemd/systemd-udevd\n"
        "level-after\n"
        "level-after udev $time\n");
    // The three are $network, $portmap and mountkernfs; $lonely and the second $portmap add no
    // entry.
    ASSERT_EQ(map.facilities.size(), 3u);
    // The word "boot" is not a provider: it sets by_boot, and the trailing comment is cut off
    // before the words are read.
    EXPECT_EQ(map.facilities[0].providers, Words{"networking"});
    EXPECT_TRUE(map.facilities[0].by_boot);
    EXPECT_EQ(map.facilities[1].providers, (Words{"rpcbind", "portmap"}));
    EXPECT_FALSE(map.facilities[1].by_boot);
    EXPECT_TRUE(rc::find_facility(map, "mountkernfs")->by_boot);
    EXPECT_EQ(rc::find_facility(map, "$syslog"), nullptr);
    // An entry by name beats "*", so udev gets 0 and cron gets 60.
    EXPECT_EQ(rc::timeout_for(map, "udev"), 0);
    EXPECT_EQ(rc::timeout_for(map, "cron"), 60);
    // With the third argument true the "*" entry does not apply and the result is 0; an entry by
    // name still does, as ask's 30 shows. With no entry at all and no flag, the built-in default
    // holds.
    EXPECT_EQ(rc::timeout_for(map, "cron", true), 0);
    EXPECT_EQ(rc::timeout_for(rc::parse_facilities("timeout ask 30\n"), "ask", true), 30);
    EXPECT_EQ(rc::timeout_for(rc::parse_facilities(""), "cron"), rc::default_timeout_seconds);
    // Comment lines count towards the line numbers, so these are positions in the text and not
    // counts of entries.
    EXPECT_EQ(map.problems, (Words{"line 7: facility $lonely has no provider", "line 8: facility $portmap given twice",
                                   "line 9: expected \"timeout NAME SECONDS\"",
                                   "line 10: expected \"timeout NAME SECONDS\"",
                                   "line 11: expected \"udevd /PATH\"",
                                   "line 13: expected \"after SCRIPT NAME...\"",
                                   "line 15: expected \"level-after NAME...\""}));
    EXPECT_EQ(map.level_after, (Words{"udev", "$time"}));
    // Only the script named first on an "after" line gets the extra names; udev, which is named as
    // a target, gets none.
    EXPECT_EQ(rc::extra_after(map, "networking"), (Words{"udev", "$time"}));
    EXPECT_TRUE(rc::extra_after(map, "udev").empty());
    EXPECT_EQ(map.udevd, "/lib/systemd/systemd-udevd");
    EXPECT_TRUE(rc::parse_facilities("").udevd.empty());
}

TEST(RcGraph, DebianBootStageWithTheStockMap) {
    rc::Graph g = rc::build_graph(rc::Action::start, debian_boot_stage(), {}, stock_map());
    // No stage script provides mountkernfs or $local_fs, which networking and procps require, so
    // an empty report list shows that the map meets them.
    EXPECT_TRUE(g.reports.empty()) << g.reports[0];
    // procps: Should-Start udev, X-Start-Before $network (networking).
    EXPECT_EQ(waits(g, "procps"), Words{"udev<-udev"});
    // X-Start-Before is stored turned round: procps names networking's facility, but the edge sits
    // on networking and carries procps as its name. The udev edge comes from the map.
    EXPECT_EQ(waits(g, "networking"), (Words{"procps<-procps", "udev<-udev"}));
    EXPECT_TRUE(waits(g, "udev").empty());
    EXPECT_TRUE(waits(g, "kmod").empty());
    // Scripts that wait for nothing go by name: hwclock.sh, kmod, udev. Then procps is free
    // because udev is done, and networking comes last because it waits for both.
    EXPECT_EQ(order_of(g), (Words{"hwclock.sh", "kmod", "udev", "procps", "networking"}));

    // The stock map's "after networking udev" holds without procps too,
    // and networking stops before udev.
    std::vector<rc::Script> no_procps = debian_boot_stage();
    // Index 2 is procps in debian_boot_stage. Without it, nothing but the map's "after" line can
    // put networking behind udev.
    no_procps.erase(no_procps.begin() + 2);
    rc::Graph without = rc::build_graph(rc::Action::start, no_procps, {}, stock_map());
    EXPECT_EQ(waits(without, "networking"), Words{"udev<-udev"});
    rc::Graph stop = rc::build_graph(rc::Action::stop, no_procps, {}, stock_map());
    // On stop the same "after" line gives the opposite edge: what started later has to end first.
    EXPECT_TRUE(waits_for(stop, "udev", "networking"));
    EXPECT_FALSE(waits_for(stop, "networking", "udev"));
}

// What the boot run keeps before pid 1 may start the level's gettys: the
// $local_fs part, and an X-Interactive script with what it needs, but not
// what waits for it or what nothing in the foreground needs.
TEST(RcBootForeground, LocalFileSystemsAndInteractiveScriptsWithTheirNeeds) {
    rc::Facilities map = rc::parse_facilities("$local_fs mnt\n");
    auto stage = [](bool interactive) {
        return std::vector<rc::Script>{
            headed("mnt", {"Provides: mnt"}),
            headed("udev", {"Provides: udev"}),
            headed("ask", {"Provides: ask", "Required-Start: udev", interactive ? "X-Interactive: true" : ""}),
            headed("net", {"Provides: net", "Required-Start: mnt"}),
            headed("later", {"Provides: later", "Required-Start: ask"}),
        };
    };
    auto names = [](std::vector<rc::Script> scripts) {
        Words out;
        for (const rc::Script &s : scripts)
            out.push_back(s.name);
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(names(rc::boot_foreground(stage(false), map)), Words{"mnt"});
    EXPECT_EQ(names(rc::boot_foreground(stage(true), map)), (Words{"ask", "mnt", "udev"}));
    // No script provides $local_fs: the interactive one still comes first.
    EXPECT_EQ(names(rc::boot_foreground(stage(true), rc::parse_facilities(""))), (Words{"ask", "udev"}));
}

TEST(RcGraph, LevelStageMeetsFacilitiesFromEarlierStagesAndTheMap) {
    using namespace debian_headers;
    rc::Facilities map = stock_map();
    std::vector<rc::Script> level = {script("cron", cron), script("dbus", dbus), script("nginx", nginx),
                                     script("atd", atd)};
    // The third argument holds the scripts of earlier stages. What they or the map provide is
    // already met, so it adds no edge; edges join only scripts of the stage being built.
    rc::Graph after_boot = rc::build_graph(rc::Action::start, level, debian_boot_stage(), map);
    EXPECT_TRUE(after_boot.reports.empty()) << after_boot.reports[0];
    for (const rc::Node &n : after_boot.nodes)
        EXPECT_TRUE(n.after.empty()) << n.name;

    // With networking in the same stage, nginx waits for $network and cron
    // (Should-Start $network) too; hwclock gives $time to atd and cron.
    level.push_back(script("networking", networking));
    // Now the providers are in the stage itself, and no earlier stage is passed in, so the same
    // requirements turn into edges.
    level.push_back(script("hwclock.sh", hwclock));
    rc::Graph together = rc::build_graph(rc::Action::start, level, {}, map);
    EXPECT_TRUE(together.reports.empty()) << together.reports[0];
    // The edge keeps the name that was asked for, $network, beside the script that met it,
    // networking.
    EXPECT_EQ(waits(together, "nginx"), Words{"$network<-networking"});
    EXPECT_EQ(waits(together, "cron"), (Words{"$network<-networking", "$time<-hwclock.sh"}));
    EXPECT_EQ(waits(together, "atd"), Words{"$time<-hwclock.sh"});
    EXPECT_TRUE(waits(together, "dbus").empty());

    // Without the map's "boot", nothing meets $network: nginx is reported
    // and goes after the others.
    rc::Facilities bare = rc::parse_facilities("$network networking\n$remote_fs boot\n$local_fs boot\n"
                                               "$syslog boot\n$named boot\n$time boot\n");
    rc::Graph alone = rc::build_graph(rc::Action::start, {script("nginx", nginx), script("dbus", dbus)}, {}, bare);
    // Of nginx's five required names four are marked "boot" in this map. $network names only the
    // networking script, which is in neither stage, so it alone is missing.
    ASSERT_EQ(alone.missing.size(), 1u);
    EXPECT_EQ(alone.missing[0].script, "nginx");
    EXPECT_EQ(alone.missing[0].name, "$network");
    // This is a phase edge, which waits() would leave out, hence waits_for.
    EXPECT_TRUE(waits_for(alone, "nginx", "dbus"));
}

TEST(RcGraph, PhasesAllMissingHeaderless) {
    // The scripts are given out of order on purpose, so the expected order can come only from
    // edges, phases and names.
    rc::Graph g = rc::build_graph(rc::Action::start,
                                  {headerless("zz-local"), headerless("aa-local"),
                                   headed("last", {"Required-Start: $all"}), headed("needy", {"Required-Start: nosuch"}),
                                   headed("b", {"Required-Start: a"}), headed("a", {}),
                                   headed("c", {"Should-Start: needy"})},
                                  {}, rc::parse_facilities(""));
    // Plain headered scripts come first (a, b, c), then $all (last), then the one with a missing
    // requirement (needy), then those without a header by name.
    EXPECT_EQ(order_of(g), (Words{"a", "b", "c", "last", "needy", "aa-local", "zz-local"}));
    EXPECT_EQ(g.reports, Words{"needy: Required-Start nosuch is provided by nothing; it starts after the others"});
    // $all waits for every plain headered script, the missing one for
    // those and $all, the headerless ones for all and for each other.
    for (const char *before : {"a", "b", "c"})
        EXPECT_TRUE(waits_for(g, "last", before)) << before;
    // The phases are joined by real edges, so the order also holds when scripts run in parallel
    // and not just in the serial list.
    EXPECT_TRUE(waits_for(g, "needy", "last"));
    EXPECT_TRUE(waits_for(g, "aa-local", "needy"));
    EXPECT_TRUE(waits_for(g, "zz-local", "aa-local"));
    EXPECT_FALSE(waits_for(g, "last", "aa-local"));
    // c's Should-Start of a later phase is dropped rather than made a cycle.
    EXPECT_FALSE(waits_for(g, "c", "needy"));
    EXPECT_TRUE(g.cycles.empty());

    // What the state file records as waited for names the scripts a phase
    // waited for too, the one that ended last first.
    std::vector<rc::Stamp> ended(g.nodes.size(), rc::no_stamp);
    rc::Stamp when = 0;
    // Gives a 10, b 20, c 30, last 40, needy 50 and aa-local 60, so the expected lists below are
    // these names from the highest stamp down.
    for (const char *name : {"a", "b", "c", "last", "needy", "aa-local"})
        ended[static_cast<std::size_t>(&node(g, name) - g.nodes.data())] = when += 10;
    auto waited = [&](const std::string &name) {
        return rc::waited_for(g, static_cast<std::size_t>(&node(g, name) - g.nodes.data()), ended);
    };
    EXPECT_EQ(waited("last"), (Words{"c", "b", "a"}));
    EXPECT_EQ(waited("needy"), (Words{"last", "c", "b", "a"}));
    EXPECT_EQ(waited("aa-local"), (Words{"needy", "last", "c", "b", "a"}));
    EXPECT_EQ(waited("zz-local"), (Words{"aa-local", "needy", "last", "c", "b", "a"}));
    // Phase mates do not wait for each other without cause: b lists only a, which its header
    // requires.
    EXPECT_EQ(waited("b"), (Words{"a"}));

    // Whoever requires a script missing something goes with it.
    rc::Graph chain = rc::build_graph(rc::Action::start,
                                      {headed("x", {"Required-Start: nosuch"}), headed("y", {"Required-Start: x"}),
                                       headed("z", {})},
                                      {}, rc::parse_facilities(""));
    EXPECT_EQ(order_of(chain), (Words{"z", "x", "y"}));
    EXPECT_TRUE(waits_for(chain, "y", "z"));
}

// $all in a Should- field holds as in a Required- one: last to start,
// first to stop.
TEST(RcGraph, AllInEveryField) {
    struct Case {
        rc::Action action;
        const char *line;
    } cases[] = {{rc::Action::start, "Required-Start: $all"},
                 {rc::Action::start, "Should-Start: $all"},
                 {rc::Action::stop, "Required-Stop: $all"},
                 {rc::Action::stop, "Should-Stop: $all"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        rc::Graph g = rc::build_graph(
            c.action, {headed("x", {c.line}), headed("a", {}), headed("b", {"Required-Start: a", "Required-Stop: a"})},
            {}, rc::parse_facilities(""));
        const bool start = c.action == rc::Action::start;
        EXPECT_EQ(order_of(g), start ? (Words{"a", "b", "x"}) : (Words{"x", "b", "a"}));
        for (const char *other : {"a", "b"})
            EXPECT_TRUE(start ? waits_for(g, "x", other) : waits_for(g, other, "x")) << other;
    }
}

TEST(RcGraph, UnknownFacilityIsReported) {
    rc::Graph g = rc::build_graph(rc::Action::start, {headed("a", {"Should-Start: $nothing", "Required-Start: $gone"})},
                                  {}, rc::parse_facilities(""));
    // Both names are unknown to the map and to the stage, but only the Required- one counts as
    // missing; a Should- name that nothing provides does not hold the script back.
    EXPECT_EQ(g.unknown, (Words{"$gone", "$nothing"}));
    ASSERT_EQ(g.missing.size(), 1u);
    EXPECT_EQ(g.missing[0].name, "$gone");
}

TEST(RcGraph, CyclesAreReportedAndBroken) {
    struct Case {
        const char *what;
        std::vector<rc::Script> stage;
        Words order;
        bool weak;
        const char *report;
    } cases[] = {
        {"broken at the Should- edge",
         {headed("a", {"Should-Start: b"}), headed("b", {"Required-Start: c"}), headed("c", {"Required-Start: a"})},
         {"a", "c", "b"}, true, "cycle among a b c: a no longer waits for b"},
        {"hard edges only: name order",
         {headed("b", {"Required-Start: a"}), headed("a", {"Required-Start: b"}), headed("solo", {})},
         {"a", "b", "solo"}, false, "cycle among a b: they run in name order"},
        {"hard edges only: what the cycle waits for outside it still holds",
         {headed("a", {"Required-Start: b zz"}), headed("b", {"Required-Start: a"}), headed("zz", {})},
         {"zz", "a", "b"}, false, "cycle among a b: they run in name order"},
        {"X-Start-Before against Required-Start",
         {headed("p", {"X-Start-Before: q"}), headed("q", {"Provides: q", "Required-Start: p2"}),
          headed("p2", {"Provides: p2", "Required-Start: p"}), headed("r", {"Required-Start: q"})},
         {"p", "p2", "q", "r"}, false, nullptr},
        {"a script requiring what it provides is no cycle",
         {headed("self", {"Provides: self-thing", "Required-Start: self-thing"})}, {"self"}, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rc::Graph g = rc::build_graph(rc::Action::start, c.stage, {}, rc::parse_facilities(""));
        EXPECT_EQ(order_of(g), c.order);
        if (!c.report) {
            EXPECT_TRUE(g.cycles.empty());
            continue;
        }
        ASSERT_EQ(g.cycles.size(), 1u);
        EXPECT_EQ(g.cycles[0].broken_at_weak, c.weak);
        EXPECT_EQ(g.reports, Words{c.report});
    }
}

// However many edges a cycle needs dropped, it is one report, which lists
// them (the first few, then how many more).
TEST(RcGraph, OneReportPerCycleListingTheEdgesDropped) {
    struct Case {
        const char *what;
        std::vector<rc::Script> stage;
        Words order;
        bool weak;
        const char *report;
    } cases[] = {
        {"two Should- edges",
         {headed("a", {"Should-Start: b c"}), headed("b", {"Should-Start: a"}), headed("c", {"Should-Start: a"})},
         {"a", "b", "c"}, true, "cycle among a b c: a no longer waits for b, a no longer waits for c"},
        {"a cycle of hard edges inside one with Should- edges",
         {headed("x", {"Required-Start: y", "Should-Start: z"}), headed("y", {"Required-Start: x"}),
          headed("z", {"Should-Start: x"})},
         {"x", "y", "z"}, false, "cycle among x y z: x no longer waits for z; x y run in name order"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rc::Graph g = rc::build_graph(rc::Action::start, c.stage, {}, rc::parse_facilities(""));
        EXPECT_EQ(order_of(g), c.order);
        EXPECT_EQ(g.reports, Words{c.report});
        ASSERT_EQ(g.cycles.size(), 1u);
        EXPECT_EQ(g.cycles[0].broken_at_weak, c.weak);
    }

    // Scripts that share a name and each Should-Start it.
    std::vector<rc::Script> many;
    for (int i = 0; i < 320; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "s%03d", i);
        many.push_back(headed(name, {"Provides: shared", "Should-Start: shared"}));
    }
    rc::Graph g = rc::build_graph(rc::Action::start, many, {}, rc::parse_facilities(""));
    ASSERT_EQ(g.reports.size(), 1u);
    ASSERT_EQ(g.cycles.size(), 1u);
    EXPECT_EQ(g.cycles[0].scripts.size(), 320u);
    const std::string &r = g.reports[0];
    EXPECT_EQ(r.rfind("cycle among s000 s001 s002 ", 0), 0u) << r.substr(0, 80);
    const std::string tail = ": s000 no longer waits for s001, s000 no longer waits for s002, s000 no longer waits for "
                             "s003, s000 no longer waits for s004, s000 no longer waits for s005, s000 no longer waits "
                             "for s006, s000 no longer waits for s007, s000 no longer waits for s008, and 51032 more";
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    EXPECT_EQ(rc::serial_order(g).size(), 320u);
    EXPECT_TRUE(waits_for(g, "s319", "s000"));
}

TEST(RcGraph, StopOrderIsTheReverse) {
    using namespace debian_headers;
    rc::Facilities map = stock_map();
    // nginx needs $network while it stops; hwclock goes after whoever names
    // it in X-Stop-After... here a script that wants to stop after nginx.
    rc::Graph g = rc::build_graph(rc::Action::stop,
                                  {script("networking", networking), script("nginx", nginx), script("udev", udev),
                                   headed("late", {"X-Stop-After: nginx"}), headed("first", {"Required-Stop: $all"}),
                                   headerless("plain")},
                                  {}, map);
    // Stopping turns a requirement round: the script that uses $network ends before the one that
    // provides it.
    EXPECT_TRUE(waits_for(g, "networking", "nginx"));
    EXPECT_TRUE(waits_for(g, "late", "nginx"));
    EXPECT_FALSE(waits_for(g, "nginx", "networking"));
    Words order = order_of(g);
    // An ASSERT, because the fixed positions read below need the full list.
    ASSERT_EQ(order.size(), 6u);
    // The start phases in reverse: the headerless script stops first, then the $all one, then the
    // rest.
    EXPECT_EQ(order[0], "plain");
    EXPECT_EQ(order[1], "first");
    // Only relative places are compared for the rest, so the test does not fix where udev stands
    // among them.
    auto at = [&](const char *n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("nginx"), at("networking"));
    EXPECT_LT(at("nginx"), at("late"));
    EXPECT_TRUE(g.missing.empty());
}

// Fills in stamps 1 and 2, no exit status and no waited-for names, the same for each record; the
// cases differ in name, state and action. The recorded level stays "2" whatever level a case moves
// to.
rc::StateFile state_with(const std::vector<std::pair<std::string, rc::RunState>> &records,
                         rc::Action action = rc::Action::start) {
    rc::StateFile s;
    s.level = "2";
    for (const auto &[name, state] : records)
        s.scripts.push_back({name, action, state, 1, 2, {}, {}});
    return s;
}

// A link is S or K, exactly two digits and a name that is not empty. "S1x" has one digit, "S05"
// has no name and "X01a" has the wrong letter, so they are passed over.
TEST(RcPlan, LinkNames) {
    rc::LevelLinks links = rc::links_from_entries(
        {"S01cron", "K01nginx", "S02dbus", "README", ".depend.start", "S1x", "Sxxname", "K01nginx", "S05", "X01a"});
    // The digits are dropped: order comes from the headers and not from the link numbers. The
    // repeated K01nginx yields one entry.
    EXPECT_EQ(links.start, (Words{"cron", "dbus"}));
    EXPECT_EQ(links.stop, Words{"nginx"});
}

TEST(RcPlan, LevelToLevel) {
    using rc::RunState;
    struct Case {
        const char *level;
        rc::LevelLinks links;
        rc::StateFile state;
        Words stop, start;
        Words previous = {};  // the S links of the level left
    } cases[] = {
        {"S", {{"udev", "networking"}, {"udev"}}, rc::StateFile{}, {}, {"networking", "udev"}},
        // Boot to 2: what runs is not restarted, what failed is tried again.
        {"2",
         {{"cron", "dbus", "nginx", "udev"}, {}},
         state_with({{"udev", RunState::started}, {"cron", RunState::failed}, {"dbus", RunState::running}}),
         {},
         {"cron", "nginx"}},
        {"2", {{"cron"}, {}}, state_with({{"cron", RunState::started}}), {}, {}},
        // 2 to 3: K links stop what is up, S links start what is not.
        {"3",
         {{"cron", "atd"}, {"nginx", "dbus", "gone"}},
         state_with({{"cron", RunState::started}, {"nginx", RunState::started}, {"dbus", RunState::stopped}}),
         {"nginx"},
         {"atd"}},
        // What the level left has an S link for may run though nothing
        // recorded it (started through its script by a package or by
        // hand): its K link stops it. A K link for what neither ran by the
        // record nor was linked S there stops nothing.
        {"3",
         {{"cron"}, {"nginx", "cron", "atd", "ssh"}},
         state_with({{"atd", RunState::failed}, {"cron", RunState::failed}, {"ssh", RunState::started}}),
         {"cron", "nginx", "ssh"},
         {"cron"},
         {"cron", "nginx", "dbus"}},
        {"1", {{}, {"nginx", "atd"}}, rc::StateFile{}, {"nginx"}, {}, {"nginx"}},
        // A script stopped earlier by K is started again by S.
        {"2", {{"nginx"}, {}}, state_with({{"nginx", RunState::stopped}}, rc::Action::stop), {}, {"nginx"}},
        // K and S in the same folder: stopped then started.
        {"4", {{"cron"}, {"cron"}}, state_with({{"cron", RunState::started}}), {"cron"}, {"cron"}},
        // 0 and 6 stop every script with a K link, up or not (a package
        // may have started it with invoke-rc.d, which leaves no record),
        // nothing without one, and start nothing.
        {"0",
         {{"halt-thing"}, {"nginx", "networking", "cron"}},
         state_with({{"nginx", RunState::started}, {"networking", RunState::running}, {"udev", RunState::started}}),
         {"cron", "networking", "nginx"},
         {}},
        {"6", {{}, {"cron"}}, state_with({{"cron", RunState::timeout}}), {"cron"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        rc::Plan plan = rc::plan_level(c.level, c.links, c.state, c.previous);
        EXPECT_EQ(plan.stop, c.stop);
        EXPECT_EQ(plan.start, c.start);
    }
}

}  // namespace
