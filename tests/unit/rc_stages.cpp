// A level's start stage joined to the boot stage's run: which of the boot
// run's pending scripts each of the level's scripts waits for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rc/facilities.h"
#include "rc/stages.h"

namespace {

using Words = std::vector<std::string>;

rc::Script headed(const std::string &name, const Words &provides, const Words &required = {},
                  bool interactive = false) {
    rc::Script s{name, {}};
    s.header.present = true;
    s.header.provides = provides;
    s.header.required_start = required;
    s.header.interactive = interactive;
    return s;
}

// The names of the nodes that node `name` waits for, sorted.
Words waits_of(const rc::JoinedGraph &joined, const std::string &name) {
    Words out;
    for (const rc::Node &node : joined.graph.nodes)
        if (node.name == name)
            for (const rc::Edge &e : node.after)
                out.push_back(joined.graph.nodes[e.from].name);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The level's scripts wait for the boot scripts their headers name, for
// those without a header, and for those the map's level-after words name:
// by file name, by a Provides word, or through a facility's providers
// (themselves file names or Provides words). An X-Interactive script waits
// for every one; the boot run's own scripts get no edges of this run.
TEST(RcJoinedStage, WhatTheLevelsScriptsWaitForOfTheBootRun) {
    rc::Facilities map = rc::parse_facilities("$local_fs boot\n"
                                              "$hw hwprov\n"
                                              "level-after devices $hw bynamed\n");
    ASSERT_TRUE(map.problems.empty());
    rc::Script headerless{"legacy", {}};
    std::vector<rc::Script> boot = {
        headed("devs", {"devices"}),        // a level-after word as a Provides word
        headed("hw-script", {"hwprov"}),    // a facility's provider as a Provides word
        headed("bynamed", {"other-name"}),  // a level-after word as the file name
        headerless,
        headed("quiet", {"quiet"}),         // named by nothing
        headed("netcfg", {"netcfg"}, {"devices"}),
    };
    std::vector<rc::Script> level = {
        headed("svc", {"svc"}, {"$local_fs"}),
        headed("web", {"web"}, {"netcfg"}),
        headed("ask", {"ask"}, {}, true),
    };
    rc::JoinedGraph joined = rc::joined_graph(level, boot, {}, map);
    ASSERT_EQ(joined.graph.nodes.size(), level.size() + boot.size());
    ASSERT_EQ(joined.elsewhere.size(), joined.graph.nodes.size());
    for (std::size_t i = 0; i < joined.graph.nodes.size(); ++i) {
        const std::string &name = joined.graph.nodes[i].name;
        bool of_boot = std::any_of(boot.begin(), boot.end(), [&](const rc::Script &s) { return s.name == name; });
        EXPECT_EQ(joined.elsewhere[i], of_boot) << name;
        if (of_boot) {
            EXPECT_TRUE(joined.graph.nodes[i].after.empty()) << name;
        }
    }
    const Words held = {"bynamed", "devs", "hw-script", "legacy"};
    EXPECT_EQ(waits_of(joined, "svc"), held);
    Words web = held;
    web.push_back("netcfg");
    std::sort(web.begin(), web.end());
    EXPECT_EQ(waits_of(joined, "web"), web);
    EXPECT_EQ(waits_of(joined, "ask"), (Words{"bynamed", "devs", "hw-script", "legacy", "netcfg", "quiet"}));
}

}  // namespace
