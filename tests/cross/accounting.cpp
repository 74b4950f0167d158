// The accounting records of the 32-bit and the 64-bit pid 1, read back by
// this machine's own utmpdump, last and who: both binaries boot the same
// table, change level once, and the tools show each record at the time and
// with the levels it holds, and the same lines for both binaries.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/cross_support.h"
#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/support/text_lines.h"
#include "tests/sandbox/sandbox.h"

namespace {

using test_records::account_record;
using test_records::BOOT_RECORD;
using test_records::INIT_RECORD;
using test_records::RUN_LVL_RECORD;
constexpr int TO_THREE = '3' + 256 * 'N';   // 20019
constexpr int THREE_TO_FIVE = '5' + 256 * '3';   // 13109

const char TABLE[] =
    "si::sysinit:/bin/true\n"
    "id:3:initdefault:\n"
    "l3:35:respawn:/bin/sleep 1031\n";

struct booted {
    int bits = 0;
    time_t before = 0, after = 0;   // host clock around the boot and level change
    std::vector<account_record> wtmp, utmp;
    std::string dump_wtmp, dump_utmp, last, who;
};

size_t count_type(const std::vector<account_record> &records, int type) {
    size_t n = 0;
    for (const account_record &r : records) n += r.type == type;
    return n;
}

// Boots `binary` as pid 1 into level 3, changes to level 5, stops it and
// reads its files with the host's tools.
void boot_and_read(const std::string &binary, booted &out) {
    sandbox box;
    cross::install_init(box, binary);
    box.inittab(TABLE);
    out.before = time(nullptr);
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("Entering runlevel: 3")) << box.console();
    out.bits = cross::running_bits(box.init_pid());
    ASSERT_TRUE(sandbox::wait_for([&] {
        for (const account_record &r : test_records::read_records(box.wtmp_path()))
            if (r.type == INIT_RECORD && r.id == "l3") return true;
        return false;
    })) << "the respawn entry's start was not recorded";
    sandbox_result client = box.run({"/sbin/init", "5"});
    ASSERT_EQ(client.status, 0) << client.err;
    ASSERT_TRUE(sandbox::wait_for([&] { return count_type(test_records::read_records(box.wtmp_path()), RUN_LVL_RECORD) == 2; }))
        << "no record of the change to level 5";
    box.shutdown();
    out.after = time(nullptr);
    out.wtmp = test_records::read_records(box.wtmp_path());
    out.utmp = test_records::read_records(box.utmp_path());
    out.dump_wtmp = run_reader("utmpdump " + box.wtmp_path());
    out.dump_utmp = run_reader("utmpdump " + box.utmp_path());
    out.last = run_reader("TZ=UTC last -x -F -f " + box.wtmp_path());
    out.who = run_reader("TZ=UTC who -r " + box.utmp_path());
}

// The time utmpdump shows ("2026-12-24T23:30:01,123456+00:00") as seconds
// and microseconds since the epoch; false when it is not there.
bool dump_time(const std::string &field, int64_t &seconds, int64_t &microseconds) {
    std::smatch m;
    static const std::regex form(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d),(\d{6})([+-])(\d\d):(\d\d))");
    if (!std::regex_search(field, m, form)) return false;
    struct tm parts = {};
    parts.tm_year = std::stoi(m[1]) - 1900;
    parts.tm_mon = std::stoi(m[2]) - 1;
    parts.tm_mday = std::stoi(m[3]);
    parts.tm_hour = std::stoi(m[4]);
    parts.tm_min = std::stoi(m[5]);
    parts.tm_sec = std::stoi(m[6]);
    int64_t offset = (std::stoi(m[9]) * 60 + std::stoi(m[10])) * 60 * (m[8] == "-" ? -1 : 1);
    seconds = static_cast<int64_t>(timegm(&parts)) - offset;
    microseconds = std::stoll(m[7]);
    return true;
}

std::string utc(time_t seconds, const char *format) {
    char text[64];
    struct tm parts;
    gmtime_r(&seconds, &parts);
    strftime(text, sizeof text, format, &parts);
    return text;
}

// utmpdump's record lines, without the heading it puts before them.
std::vector<std::string> dump_lines(const std::string &dump) {
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(dump))
        if (line.rfind("Utmp dump of ", 0) != 0) lines.push_back(line);
    return lines;
}

// utmpdump's lines with the time field cut off and the pid of process
// records blanked, which differ from boot to boot.
std::vector<std::string> dump_shape(const std::string &dump) {
    std::vector<std::string> shape;
    static const std::regex process_pid(R"(^\[([58])\] \[\d+\])");
    for (const std::string &line : dump_lines(dump)) {
        size_t time_at = line.rfind(" [");
        std::string kept = time_at == std::string::npos ? line : line.substr(0, time_at);
        shape.push_back(std::regex_replace(kept, process_pid, "[$1] [pid]"));
    }
    return shape;
}

// last's lines up to the login time; what follows (the end, the length)
// depends on how the records fall within one second.
std::vector<std::string> last_shape(const std::string &text) {
    std::vector<std::string> shape;
    static const std::regex stamp(R"( [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \d{4}.*)");
    for (const std::string &line : split_lines(text)) {
        if (line.empty() || line.rfind("wtmp begins", 0) == 0) continue;
        shape.push_back(std::regex_replace(line, stamp, " DATE"));
    }
    return shape;
}

// Every record of a file, as utmpdump shows it: the fields, and the time
// field equal to the record's stored time.
void expect_dump_matches(const std::vector<account_record> &records, const std::string &dump, const char *what) {
    std::vector<std::string> lines = dump_lines(dump);
    ASSERT_EQ(lines.size(), records.size()) << what << ":\n" << dump;
    for (size_t i = 0; i < records.size(); i++) {
        const account_record &r = records[i];
        char head[32];
        snprintf(head, sizeof head, "[%d] [%05d] ", r.type, r.pid);
        EXPECT_EQ(lines[i].rfind(head, 0), 0u) << what << " record " << i << ": " << lines[i];
        EXPECT_NE(lines[i].find("[" + r.id), std::string::npos) << lines[i];
        int64_t seconds = 0, microseconds = 0;
        ASSERT_TRUE(dump_time(lines[i].substr(lines[i].rfind(" [")), seconds, microseconds)) << lines[i];
        EXPECT_EQ(seconds, r.seconds) << what << " record " << i << ": " << lines[i];
        EXPECT_EQ(microseconds, r.microseconds) << what << " record " << i << ": " << lines[i];
    }
}

}  // namespace

TEST(CrossAccounting, HostToolsReadBothWordSizesAlike) {
    REQUIRE_BOTH_WORD_SIZES();
    booted runs[2];
    ASSERT_NO_FATAL_FAILURE(boot_and_read(cross::own_init(), runs[0]));
    ASSERT_NO_FATAL_FAILURE(boot_and_read(cross::peer_init(), runs[1]));
    EXPECT_EQ(runs[0].bits + runs[1].bits, 96) << "the two boots did not run one 32-bit and one 64-bit pid 1";

    for (const booted &run : runs) {
        SCOPED_TRACE(std::to_string(run.bits) + "-bit pid 1");
        // Boot, level 3, the respawn start, level 5: the stored times lie
        // within the test's own clock readings around the boot.
        ASSERT_EQ(count_type(run.wtmp, BOOT_RECORD), 1u);
        std::vector<int> levels;
        for (const account_record &r : run.wtmp)
            if (r.type == RUN_LVL_RECORD) levels.push_back(r.pid);
        ASSERT_EQ(levels, (std::vector<int>{TO_THREE, THREE_TO_FIVE}));
        for (const account_record &r : run.wtmp) {
            EXPECT_GE(r.seconds, run.before);
            EXPECT_LE(r.seconds, run.after);
            EXPECT_GE(r.microseconds, 0);
            EXPECT_LT(r.microseconds, 1000000);
        }
        expect_dump_matches(run.wtmp, run.dump_wtmp, "wtmp");
        expect_dump_matches(run.utmp, run.dump_utmp, "utmp");
        EXPECT_EQ(count_of(run.dump_wtmp, "[1] [20019] [~~  ] [runlevel] [~           ]"), 1u) << run.dump_wtmp;
        EXPECT_EQ(count_of(run.dump_wtmp, "[1] [13109] [~~  ] [runlevel] [~           ]"), 1u) << run.dump_wtmp;

        // last shows the boot and both level records at their stored times.
        const account_record *boot = nullptr, *to_five = nullptr;
        for (const account_record &r : run.wtmp) {
            if (r.type == BOOT_RECORD) boot = &r;
            if (r.type == RUN_LVL_RECORD && r.pid == THREE_TO_FIVE) to_five = &r;
        }
        ASSERT_TRUE(boot && to_five);
        EXPECT_EQ(count_of(run.last, "reboot   system boot"), 1u) << run.last;
        EXPECT_EQ(count_of(run.last, "runlevel (to lvl 3)"), 1u) << run.last;
        EXPECT_EQ(count_of(run.last, "runlevel (to lvl 5)"), 1u) << run.last;
        EXPECT_NE(run.last.find(utc(boot->seconds, "%a %b %e %H:%M:%S %Y")), std::string::npos) << run.last;
        EXPECT_NE(run.last.find(utc(to_five->seconds, "%a %b %e %H:%M:%S %Y")), std::string::npos) << run.last;

        // who -r shows the current level, the one before, and when.
        const account_record *level_slot = nullptr;
        for (const account_record &r : run.utmp)
            if (r.type == RUN_LVL_RECORD) level_slot = &r;
        ASSERT_TRUE(level_slot);
        EXPECT_EQ(level_slot->pid, THREE_TO_FIVE);
        EXPECT_NE(run.who.find("run-level 5"), std::string::npos) << run.who;
        EXPECT_NE(run.who.find("last=3"), std::string::npos) << run.who;
        EXPECT_NE(run.who.find(utc(level_slot->seconds, "%Y-%m-%d %H:%M")), std::string::npos) << run.who;
    }

    // Apart from the times and the pids of started processes, the tools
    // print the same lines for both binaries.
    EXPECT_EQ(dump_shape(runs[0].dump_wtmp), dump_shape(runs[1].dump_wtmp));
    EXPECT_EQ(dump_shape(runs[0].dump_utmp), dump_shape(runs[1].dump_utmp));
    EXPECT_EQ(last_shape(runs[0].last), last_shape(runs[1].last));
    EXPECT_EQ(runs[0].who.substr(0, runs[0].who.find("run-level 5") + 11),
              runs[1].who.substr(0, runs[1].who.find("run-level 5") + 11));
}
