// velmora check over init scripts: the runner's graph run for each link
// folder, its reports once for the folders that share them, links to
// scripts that are not there, and the exit status of the whole check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "admin/rc_view.h"
#include "tests/support/scratch_root.h"

namespace {

std::string script(const std::string &provides, const std::string &required, const std::string &levels = "2 3 4 5",
                   const std::string &required_stop = "") {
    return "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          " + provides + "\n# Required-Start:    " + required +
           "\n# Required-Stop:     " + required_stop + "\n# Default-Start:     " + levels +
           "\n# Default-Stop:\n### END INIT INFO\n";
}

rc::Script parsed(const std::string &name, const std::string &text) {
    rc::Script s;
    s.name = name;
    s.header = rc::parse_lsb_header(text);
    return s;
}

bool has(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

}  // namespace

TEST(AdminRcCheck, ProblemsOfTheScripts) {
    rc_tree tree;
    tree.scripts_found = true;
    tree.map_found = true;
    tree.map = rc::parse_facilities("$local_fs boot\n$syslog rsyslog boot\nmountkernfs boot\ntimeout cron soon\n");
    tree.scripts = {
        parsed("udev", script("udev", "mountkernfs", "S")),
        parsed("cron", script("cron", "$local_fs $syslog udev")),   // udev ran at boot: met
        parsed("a", script("a", "b")),
        parsed("b", script("b", "a")),
        parsed("web", script("web", "database")),
        parsed("odd", script("odd", "$unheard")),
        parsed("broken", "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: broken\n"),
        // Not linked anywhere: its fault is not the runner's to meet.
        parsed("unlinked", "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: unlinked\n"),
        // Stopped at 0: udev stays up there, so it is met; the other is not.
        parsed("halter", script("halter", "", "2 3 4 5", "udev nosuchthing")),
    };
    tree.not_executable = {"cron", "unlinked"};
    const std::vector<std::string> levels = {"S01udev"}, two = {"S01a", "S01b", "S01cron", "S01web", "S01odd",
                                                                "S01gone", "K01old", "README", "S01broken"};
    tree.link_folders = {{"S", levels}, {"2", two}, {"3", two}, {"0", {"K01cron", "K01halter"}}};
    rc_check check = check_rc_tree(tree);
    const std::vector<std::string> expected = {
        "/etc/velmora/facilities: line 4: ",   // the start of the parser's own words
        "/etc/init.d/broken: line 3: no END INIT INFO",
        "/etc/rc2.d/S01gone: no script /etc/init.d/gone",
        "/etc/rc2.d/K01old: no script /etc/init.d/old",
        "/etc/rc3.d/S01gone: no script /etc/init.d/gone",
        "/etc/rc3.d/K01old: no script /etc/init.d/old",
        "rc2.d rc3.d: cycle among a b: they run in name order",
        "rc2.d rc3.d: web: Required-Start database is provided by nothing; it starts after the others",
        "rc2.d rc3.d: unknown facility $unheard",
        "rc2.d rc3.d: odd: Required-Start $unheard is provided by nothing",
        "rc0.d: halter: Required-Stop nosuchthing is provided by nothing",
    };
    for (const std::string &e : expected) {
        bool found = false;
        for (const std::string &p : check.problems) found = found || p.rfind(e, 0) == 0;
        EXPECT_TRUE(found) << e << "\n" << format_rc_check(check);
    }
    EXPECT_EQ(check.problems.size(), expected.size()) << format_rc_check(check);
    for (const std::string &p : check.problems) {
        EXPECT_EQ(p.find("cron"), std::string::npos) << p;
        EXPECT_EQ(p.find("unlinked"), std::string::npos) << p;
        EXPECT_EQ(p.find("udev"), std::string::npos) << p;
    }
    EXPECT_EQ(check.notes, std::vector<std::string>{"/etc/init.d/cron is not executable: velmora-rc skips it"});
    EXPECT_TRUE(has(check.summary, "rc2.d: starts 7, stops 1"));
    EXPECT_TRUE(has(check.summary, "rc0.d: starts 0, stops 2"));

    // No scripts, no links: nothing to say, not even about the map.
    rc_tree none;
    EXPECT_TRUE(check_rc_tree(none).problems.empty());
    rc_tree no_map = tree;
    no_map.map_found = false;
    no_map.map = rc::Facilities();
    EXPECT_TRUE(has(check_rc_tree(no_map).problems, "/etc/velmora/facilities cannot be read: no $facility is known"));
}

// The whole command on a root: the table and the scripts; a table file of
// its own is checked alone.
TEST(AdminRcCheck, CheckOfARoot) {
    scratch_root root;
    ASSERT_FALSE(root.path.empty());
    root.file("/etc/inittab", "id:2:initdefault:\nrc2:2:wait:/sbin/velmora-rc 2\n");
    root.file("/etc/velmora/facilities", "$local_fs boot\n");
    root.script("/etc/init.d/cron", script("cron", "$local_fs"));
    root.link("/etc/rc2.d/S01cron", "../init.d/cron");
    std::string out, err;
    EXPECT_EQ(run_check({"--root", root.path}, &out, &err), ADMIN_OK) << out << err;
    EXPECT_NE(out.find("  rc2.d: starts 1, stops 0\n  No problem found.\n"), std::string::npos) << out;

    root.link("/etc/rc2.d/S01gone", "../init.d/gone");
    out.clear();
    // Every table line is fine: the status is the scripts' own.
    EXPECT_EQ(run_check({"--root", root.path}, &out, &err), ADMIN_SCRIPT_PROBLEM) << out << err;
    EXPECT_NE(out.find("  problem: /etc/rc2.d/S01gone: no script /etc/init.d/gone\n"), std::string::npos) << out;
    // A rejected table line says so, whatever the scripts have.
    root.file("/etc/inittab", "id:2:initdefault:\nrc2:2:wait:/sbin/velmora-rc 2\nbad line\n");
    out.clear();
    EXPECT_EQ(run_check({"--root", root.path}, &out, &err), ADMIN_REJECTED) << out << err;
    root.file("/etc/inittab", "id:2:initdefault:\nrc2:2:wait:/sbin/velmora-rc 2\n");
    // The same table named as a file: the table alone.
    out.clear();
    EXPECT_EQ(run_check({root.path + "/etc/inittab"}, &out, &err), ADMIN_OK) << out << err;
    EXPECT_EQ(out.find("Init scripts"), std::string::npos) << out;
    EXPECT_EQ(run_check({"--root"}, &out, &err), ADMIN_UNREADABLE);
    EXPECT_EQ(run_check({"a", "b"}, &out, &err), ADMIN_UNREADABLE);
}
