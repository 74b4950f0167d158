// A re-read that finds no table, or a table it cannot open, keeps the live
// list as it was: a missing file is not a table without entries.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/table_support.h"

using namespace table_test;

namespace {

std::vector<std::string> live_descriptions() {
    std::vector<std::string> out;
    for (service_entry *e = entry_list; e; e = e->next)
        out.push_back(std::string(e->id) + ":" + e->levels + ":" + e->command + " pid " + std::to_string(e->pid));
    return out;
}

void clear_path() {
    unlink("/etc/inittab");
    rmdir("/etc/inittab");
}

}  // namespace

TEST(TableLoaderKeep, NoTableOnAReReadKeepsTheLiveEntries) {
    const struct {
        const char *name;
        void (*make)();                      // what stands at the path
        std::vector<std::string> messages;   // as logged, in order
    } cases[] = {
        {"removed", [] {},
         {"No inittab file found", "/etc/inittab not read: the entries in use stay"}},
        {"a directory", [] { ASSERT_EQ(mkdir("/etc/inittab", 0755), 0); },
         {"/etc/inittab is not a regular file", "/etc/inittab not read: the entries in use stay"}},
        // Found, but it cannot be opened: the real error is named.
        {"a link to itself", [] { ASSERT_EQ(symlink("/etc/inittab", "/etc/inittab"), 0); },
         {std::string("error reading /etc/inittab: ") + strerror(ELOOP),
          "/etc/inittab not read: the entries in use stay"}},
    };
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [&] {
        saved_globals saved;
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        run_level = '3';
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            entry_list = nullptr;
            clear_path();
            write_file("/etc/inittab", "r1:3:respawn:/bin/r1\nr2:3:respawn:/bin/r2\n~~:S:wait:/sbin/sulogin\n");
            load_table();
            syslog_messages(log, 200);
            service_entry *r1 = find_live("r1");
            ASSERT_NE(r1, nullptr);
            // A pid that names no process: a stop would only drop it.
            r1->flags |= ENTRY_RUNNING;
            r1->pid = 999999;
            std::vector<std::string> before = live_descriptions();

            clear_path();
            c.make();
            load_table();
            EXPECT_EQ(syslog_messages(log, 2000), c.messages);
            EXPECT_EQ(live_descriptions(), before);
            EXPECT_EQ(find_live("r1"), r1) << "the live entries were replaced";
            EXPECT_TRUE(r1->flags & ENTRY_RUNNING);
            EXPECT_EQ(staged_list, nullptr);
            for (service_entry *e = entry_list; e; e = e->next) EXPECT_EQ(e->replacement, nullptr) << e->id;
        }
        clear_path();
        free_entries(&entry_list);
    });
}
