// The sysinit stage's process records that wtmp cannot take yet (the root
// still read-only: here, no file) are held with their own times and go in
// ahead of the first record that reaches it, so the boot's time line shows
// the sysinit steps.
#include <gtest/gtest.h>

#include <unistd.h>
#include <utmp.h>

#include <string>
#include <vector>

#include "admin/admin.h"
#include "base/state.h"
#include "system/system.h"
#include "tests/support/private_paths.h"
#include "tests/support/records.h"

namespace {

const char *const UTMP = "/var/run/utmp";
const char *const WTMP = "/var/log/wtmp";

// "type id pid" of each record, in file order.
std::vector<std::string> listed(const std::vector<test_records::account_record> &records) {
    std::vector<std::string> out;
    for (const auto &r : records) out.push_back(std::to_string(r.type) + " " + r.id + " " + std::to_string(r.pid));
    return out;
}

int64_t micros(const test_records::account_record &r) { return int64_t{r.seconds} * 1000000 + r.microseconds; }

// The end of the sysinit stage as the boot writes it.
void end_sysinit() {
    utmp_boot_written = 0;
    wtmp_boot_written = 0;
    utmp_wtmp_write("reboot", "~~", 0, BOOT_TIME, "~");
    run_level = '*';
}

}  // namespace

TEST(AccountingHeld, SysinitRecordsWaitForTheHistoryFile) {
    const struct {
        const char *name;
        bool file_before_end;   // wtmp appears before s2's end, or only after the boot record
    } cases[] = {{"made writable by a sysinit entry", true}, {"writable only after the boot record", false}};
    const int level_3 = '3' + 256 * 'N';
    // Either way: the held records in their order, the boot record, the level.
    const std::vector<std::string> expected = {"5 si 101", "5 s2 102", "8 si 101", "8 s2 102", "2 ~~ 0",
                                               "1 ~~ " + std::to_string(level_3)};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_privately(PRIVATE_RUN | PRIVATE_VAR_LOG, [&] {
            write_file(UTMP, "");
            unlink(WTMP);
            // A fresh boot: nothing owed before the boot record is written.
            utmp_boot_written = 1;
            wtmp_boot_written = 1;
            run_level = '#';
            utmp_wtmp_write("", "si", 101, INIT_PROCESS, "");
            usleep(2000);
            utmp_wtmp_write("", "s2", 102, INIT_PROCESS, "");
            usleep(2000);
            utmp_wtmp_write("", "si", 101, DEAD_PROCESS, nullptr);
            if (c.file_before_end) write_file(WTMP, "");
            utmp_wtmp_write("", "s2", 102, DEAD_PROCESS, nullptr);
            end_sysinit();
            if (!c.file_before_end) write_file(WTMP, "");
            utmp_wtmp_write("runlevel", "~~", level_3, RUN_LVL, "~");

            std::vector<test_records::account_record> history = test_records::read_whole_records(WTMP);
            EXPECT_EQ(listed(history), expected);
            ASSERT_EQ(history.size(), expected.size());
            // Each kept its own time: the starts 2 ms apart, before the ends.
            EXPECT_GE(micros(history[1]) - micros(history[0]), 2000);
            EXPECT_GE(micros(history[2]) - micros(history[1]), 2000);
            EXPECT_LE(micros(history[3]), micros(history[4]));

            // The time line finds both sysinit steps with their lengths.
            std::string bytes = read_file(WTMP);
            boot_timeline timeline = build_boot_timeline(parse_account_records(bytes), nullptr);
            ASSERT_TRUE(timeline.found);
            ASSERT_EQ(timeline.steps.size(), 2u);
            for (const boot_step &step : timeline.steps) {
                EXPECT_EQ(step.stage, '#') << step.id;
                EXPECT_GE(step.end_us, step.start_us) << step.id;
            }
        });
    }
}
