// The loader's searches by id on tables large enough that they go through
// its index and make it grow: every id must find its own twin and nothing
// else, ids that share bytes (prefixes, letter case) must stay apart, and a
// repeated id must be caught however far apart the two lines are.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "table/table.h"
#include "tests/support/private_paths.h"
#include "tests/support/syslog_lines.h"
#include "tests/support/table_support.h"

using namespace table_test;

namespace {

// Ids that look alike: prefixes of each other, both letter cases, digits.
std::vector<std::string> similar_ids(size_t count) {
    const char letters[] = "aAbB0z";
    std::vector<std::string> ids;
    for (size_t length = 1; length <= 4 && ids.size() < count; length++) {
        size_t combinations = 1;
        for (size_t i = 0; i < length; i++) combinations *= 6;
        for (size_t n = 0; n < combinations && ids.size() < count; n++) {
            std::string id;
            for (size_t i = 0, v = n; i < length; i++, v /= 6) id += letters[v % 6];
            ids.push_back(id);
        }
    }
    return ids;
}

std::string table_of(const std::vector<std::string> &ids) {
    std::string table = "~~:S:wait:/sbin/sulogin\n";
    for (const std::string &id : ids) table += id + ":2:once:/bin/true " + id + "\n";
    return table;
}

}  // namespace

TEST(TableIndex, EveryEntryOfALargeReorderedTableTakesOverItsOwnTwin) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        run_level = '2';
        entry_list = nullptr;
        std::vector<std::string> ids = similar_ids(1500);
        write_file("/etc/inittab", table_of(ids));
        load_table();
        // Each old entry carries a status that names it.
        int status = 1;
        std::vector<std::pair<std::string, int>> expected;
        for (service_entry *e = entry_list; e; e = e->next) {
            if (std::string(e->id) == "~~") continue;
            e->exit_status = status;
            expected.push_back({e->id, status});
            status++;
        }
        ASSERT_EQ(expected.size(), ids.size());
        // The same ids in another order, some gone, one new.
        std::mt19937 shuffle(7);
        std::vector<std::string> again = ids;
        std::shuffle(again.begin(), again.end(), shuffle);
        std::vector<std::string> removed(again.end() - 100, again.end());
        again.resize(again.size() - 100);
        again.push_back("new");
        write_file("/etc/inittab", table_of(again));
        load_table();
        EXPECT_TRUE(syslog_messages(log, 200).empty());
        for (const auto &[id, want] : expected) {
            service_entry *now = find_live(id.c_str());
            bool kept = std::find(removed.begin(), removed.end(), id) == removed.end();
            if (!kept) {
                EXPECT_EQ(now, nullptr) << id;
                continue;
            }
            ASSERT_NE(now, nullptr) << id;
            EXPECT_EQ(now->exit_status, want) << id;
            EXPECT_EQ(now->replacement, nullptr) << id;
        }
        service_entry *fresh = find_live("new");
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->exit_status, 0);
        // The list keeps the file's order.
        std::vector<std::string> order;
        for (service_entry *e = entry_list; e; e = e->next) order.push_back(e->id);
        again.insert(again.begin(), "~~");
        EXPECT_EQ(order, again);
        EXPECT_EQ(staged_list, nullptr);
    });
}

TEST(TableIndex, RepeatedIdsFarApartInALargeTableAreReported) {
    run_privately(PRIVATE_ETC | PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        run_level = '2';
        entry_list = nullptr;
        std::vector<std::string> ids = similar_ids(1200);
        std::vector<std::string> lines = ids;
        lines.push_back(ids[3]);       // "B", first seen on line 5
        lines.push_back(ids[700]);
        lines.push_back("aaaz");       // not among the ids: accepted
        write_file("/etc/inittab", table_of(lines));
        load_table();
        std::vector<std::string> messages = syslog_messages(log, 2000);
        std::vector<std::string> wanted = {
            "/etc/inittab[" + std::to_string(ids.size() + 2) + "]: duplicate ID field \"" + ids[3] + "\"",
            "/etc/inittab[" + std::to_string(ids.size() + 3) + "]: duplicate ID field \"" + ids[700] + "\"",
        };
        EXPECT_EQ(messages, wanted);
        size_t count = 0;
        for (service_entry *e = entry_list; e; e = e->next) count++;
        EXPECT_EQ(count, ids.size() + 2);   // the single-user line and "aaaz"
        EXPECT_NE(find_live("aaaz"), nullptr);
    });
}
