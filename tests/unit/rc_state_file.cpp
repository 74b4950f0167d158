// The runner's state file: what the runner writes, the admin tool reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "rc/run_lock.h"
#include "rc/state_file.h"
#include "rc/state_io.h"

namespace {

using rc::Action;
using rc::ExitStatus;
using rc::RunState;

// Stamps are in microseconds. The small ones, such as 5, check that the fraction is padded to six
// digits. The records also cover an exit code, a signal, no exit status at all, and a script that
// has not ended.
rc::StateFile sample() {
    rc::StateFile s;
    s.level = "2";
    s.scripts.push_back({"udev", Action::start, RunState::started, 1700000000000001, 1700000001500000,
                         {ExitStatus::code, 0}, {}});
    s.scripts.push_back({"networking", Action::start, RunState::running, 1700000001500000, rc::no_stamp,
                         {}, {"udev", "$local_fs"}});
    s.scripts.push_back({"nginx", Action::stop, RunState::timeout, 5, 120000006, {ExitStatus::signal, 9},
                         {"$network"}});
    s.scripts.push_back({"cron", Action::start, RunState::skipped, 7, 7, {}, {}});
    s.scripts.push_back({"dbus", Action::stop, RunState::failed, 1, 2, {ExitStatus::code, 255}, {}});
    return s;
}

// A level's run that joined the boot stage writes the file once that run
// has ended: the boot stage's records stay, its own go in, a record of the
// same name is the later run's, and the order is that of the starts.
TEST(RcStateFile, AJoinedRunMergesItsRecordsIntoTheBootStages) {
    // theirs is the file as the boot stage left it, mine the joined run's view, and own the names
    // that run was responsible for.
    rc::StateFile theirs;
    theirs.level = "S";
    theirs.scripts.push_back({"udev", Action::start, RunState::started, 10, 50, {ExitStatus::code, 0}, {}});
    theirs.scripts.push_back({"networking", Action::start, RunState::started, 60, 90, {ExitStatus::code, 0}, {}});
    theirs.scripts.push_back({"both", Action::start, RunState::failed, 11, 12, {ExitStatus::code, 1}, {}});
    rc::StateFile mine = theirs;  // as read when the run began: udev still running
    mine.level = "2";
    mine.scripts[0].state = RunState::running;
    mine.scripts.push_back({"dropbear", Action::start, RunState::started, 20, 30, {ExitStatus::code, 0}, {}});
    mine.scripts.push_back({"both", Action::start, RunState::started, 40, 45, {ExitStatus::code, 0}, {}});
    std::vector<std::string> own = {"dropbear", "both", "nginx"};  // nginx never started
    // Removes the boot stage's record of "both", copied along at index 2, so that mine holds just
    // the one added above. The additions went to the end, so the index still fits.
    mine.scripts.erase(mine.scripts.begin() + 2);

    rc::StateFile merged = rc::merge_state(theirs, mine, own);
    EXPECT_EQ(merged.level, "2");
    std::vector<std::string> names;
    for (const rc::ScriptRecord &r : merged.scripts)
        names.push_back(r.name);
    // By start stamp: udev 10, dropbear 20, both 40, networking 60. The older "both" at 11 is
    // replaced, and nginx, which has no record, adds nothing.
    EXPECT_EQ(names, (std::vector<std::string>{"udev", "dropbear", "both", "networking"}));
    // udev is not in own, so the stale "running" in mine must not overwrite the finished record.
    EXPECT_EQ(rc::find_record(merged, "udev")->state, RunState::started);
    EXPECT_EQ(rc::find_record(merged, "both")->state, RunState::started);

    // A run that came after (a shutdown) has already written its level.
    theirs.level = "0";
    // The boot level S gives way to the joined run's level, but a level written by a later run
    // stays.
    EXPECT_EQ(rc::merge_state(theirs, mine, own).level, "0");
}

// A joined run's own file, read beside the state file: its record of a
// name wins when it is newer (started later, or the same action ended
// where the state file's still runs), whatever order the two were written
// in, so that a stale one never hides what came after.
TEST(RcStateFile, AJoinedRunsFileIsMergedByItsNewerRecords) {
    rc::StateFile file;
    file.level = "S";
    file.scripts.push_back({"slow", Action::start, RunState::running, 10, rc::no_stamp, {}, {}});
    file.scripts.push_back({"udev", Action::start, RunState::started, 5, 8, {ExitStatus::code, 0}, {}});
    file.scripts.push_back({"svc", Action::stop, RunState::stopped, 90, 95, {ExitStatus::code, 0}, {}});
    rc::StateFile joined;
    joined.level = "2";
    // A copy of the boot stage's records from when the joined run began.
    joined.scripts.push_back({"udev", Action::start, RunState::running, 5, rc::no_stamp, {}, {}});
    joined.scripts.push_back({"slow", Action::start, RunState::running, 10, rc::no_stamp, {}, {}});
    joined.scripts.push_back({"cron", Action::start, RunState::started, 20, 30, {ExitStatus::code, 0}, {}});
    joined.scripts.push_back({"web", Action::start, RunState::running, 40, rc::no_stamp, {}, {}});
    // Started by the joined run before a later run stopped it.
    joined.scripts.push_back({"svc", Action::start, RunState::started, 50, 60, {ExitStatus::code, 0}, {}});

    rc::StateFile merged = rc::merge_joined(file, joined);
    EXPECT_EQ(merged.level, "2");
    std::vector<std::string> names;
    for (const rc::ScriptRecord &r : merged.scripts)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"udev", "slow", "cron", "web", "svc"}));
    EXPECT_EQ(rc::find_record(merged, "udev")->state, RunState::started);
    EXPECT_EQ(rc::find_record(merged, "svc")->state, RunState::stopped);
    EXPECT_EQ(rc::find_record(merged, "web")->state, RunState::running);

    // The same action ended in the joined file while the other still runs.
    rc::StateFile later = file;
    later.scripts.push_back({"cron", Action::start, RunState::running, 20, rc::no_stamp, {}, {}});
    EXPECT_EQ(rc::find_record(rc::merge_joined(later, joined), "cron")->state, RunState::started);
    // A later run's level stays.
    file.level = "3";
    EXPECT_EQ(rc::merge_joined(file, joined).level, "3");

    // The reader merges the file beside the state file, and adds nothing
    // from one that does not parse.
    char dir[] = "/tmp/velmora-rc-joined-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/rc.state";
    ASSERT_TRUE(rc::write_state_file(file, path.c_str(), dir));
    ASSERT_TRUE(rc::write_state_file(joined, rc::joined_state_file(path.c_str()).c_str(), dir));
    rc::StateFile read;
    std::string error;
    ASSERT_TRUE(rc::read_state_file(&read, &error, path.c_str())) << error;
    EXPECT_EQ(rc::format_state(read), rc::format_state(rc::merge_joined(file, joined)));
    {
        FILE *f = fopen(rc::joined_state_file(path.c_str()).c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("not a state file\n", f);
        fclose(f);
    }
    ASSERT_TRUE(rc::read_state_file(&read, &error, path.c_str())) << error;
    EXPECT_EQ(rc::format_state(read), rc::format_state(file));
    unlink(rc::joined_state_file(path.c_str()).c_str());
    unlink(path.c_str());
    rmdir(dir);
}

// Valid text is a positive number, optionally followed by " boot", with or without the newline.
// Anything else gives pid 0 and no boot flag, even when it begins with digits, as "12x" does.
TEST(RcRunLock, HolderText) {
    struct {
        const char *text;
        long pid;
        bool boot;
    } cases[] = {
        {"123\n", 123, false}, {"123 boot\n", 123, true}, {"7", 7, false}, {"", 0, false}, {"0\n", 0, false},
        {"-5\n", 0, false},    {"12x\n", 0, false},       {"12 booting\n", 0, false}, {" 12\n", 0, false},
    };
    for (const auto &c : cases) {
        rc::LockHolder h = rc::parse_lock_holder(c.text);
        EXPECT_EQ(h.pid, c.pid) << c.text;
        EXPECT_EQ(h.boot, c.boot) << c.text;
    }
    // Writer and parser have to agree, so the text that one makes is read back by the other.
    rc::LockHolder back = rc::parse_lock_holder(rc::lock_holder_text(4321, true));
    EXPECT_EQ(back.pid, 4321);
    EXPECT_TRUE(back.boot);
}

TEST(RcStateFile, FormatsTheContractsLines) {
    // The first line holds the file's name, format version and level; each record is seven fields
    // parted by tabs. "-" stands for a missing end, a missing exit status or an empty waited-for
    // list, and a signal is written as "sig:9" to keep it apart from exit code 9.
    EXPECT_EQ(rc::format_state(sample()),
              "velmora-rc-state\t1\t2\n"
              "udev\tstart\tstarted\t1700000000.000001\t1700000001.500000\t0\t-\n"
              "networking\tstart\trunning\t1700000001.500000\t-\t-\tudev,$local_fs\n"
              "nginx\tstop\ttimeout\t0.000005\t120.000006\tsig:9\t$network\n"
              "cron\tstart\tskipped\t0.000007\t0.000007\t-\t-\n"
              "dbus\tstop\tfailed\t0.000001\t0.000002\t255\t-\n");
}

TEST(RcStateFile, ParsesWhatItFormats) {
    rc::StateFile in = sample(), out;
    std::string error;
    ASSERT_TRUE(rc::parse_state(rc::format_state(in), &out, &error)) << error;
    // Records are compared through their text. A loss that both directions share would not show
    // that way, so single fields are checked as well.
    EXPECT_EQ(rc::format_state(out), rc::format_state(in));
    ASSERT_EQ(out.scripts.size(), 5u);
    EXPECT_EQ(out.level, "2");
    EXPECT_EQ(out.scripts[1].end, rc::no_stamp);
    EXPECT_EQ(out.scripts[1].exit.kind, ExitStatus::none);
    EXPECT_EQ(out.scripts[2].exit.kind, ExitStatus::signal);
    EXPECT_EQ(out.scripts[2].exit.value, 9);
    EXPECT_EQ(out.scripts[2].action, Action::stop);
    EXPECT_EQ(out.scripts[3].state, RunState::skipped);
    ASSERT_EQ(out.scripts[1].waited.size(), 2u);
    EXPECT_EQ(out.scripts[1].waited[1], "$local_fs");
    ASSERT_NE(rc::find_record(out, "cron"), nullptr);
    EXPECT_EQ(rc::find_record(out, "atd"), nullptr);
}

// A tab or newline in a name would break the line format, so the whole record is left out; so are
// empty and dot names, names with a slash and the DEL character.
TEST(RcStateFile, LeavesOutNamesThatCannotBeRecorded) {
    rc::StateFile s;
    s.level = "S";
    for (const char *bad : {"", ".", "..", "a/b", "a\tb", "a\nb", "\x7f"})
        s.scripts.push_back({bad, Action::start, RunState::started, 1, 2, {ExitStatus::code, 0}, {}});
    // A bad waited-for name costs only that name and not the record. The comma parts the list, so
    // "a,b" would read back as two names.
    s.scripts.push_back({"ok", Action::start, RunState::started, 1, 2, {ExitStatus::code, 0},
                         {"a,b", "x\ty", "good"}});
    EXPECT_EQ(rc::format_state(s), "velmora-rc-state\t1\tS\nok\tstart\tstarted\t0.000001\t0.000002\t0\tgood\n");
}

TEST(RcStateFile, RejectsMalformedFiles) {
    const std::string head = "velmora-rc-state\t1\t2\n";
    const std::string good = "a\tstart\tstarted\t1.000000\t2.000000\t0\t-\n";
    // Times need exactly six decimals and no sign, exit codes end at 255 and signals start at 1. A
    // trailing tab makes an eighth, empty field, and an empty waited-for field is refused because
    // "-" is the way to write none.
    struct Case {
        std::string text;
        const char *error;
    } cases[] = {
        {"", "line 1: empty"},
        {"velmora-rc-state\t2\t2\n", "line 1: unknown format version"},
        {"other\t1\t2\n", "line 1: not a velmora-rc state file"},
        {"velmora-rc-state\t1\t7\n", "line 1: bad level"},
        {"velmora-rc-state\t1\t2", "line 1: not ended by a newline"},
        {head + good + "a\tstart\tstarted\t1.000000\t2.000000\t0\t-", "line 3: not ended by a newline"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\t0\n", "line 2: not 7 fields"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\t0\t-\t\n", "line 2: not 7 fields"},
        {head + "a/b\tstart\tstarted\t1.000000\t2.000000\t0\t-\n", "line 2: bad script name"},
        {head + "a\trestart\tstarted\t1.000000\t2.000000\t0\t-\n", "line 2: bad action"},
        {head + "a\tstart\tdone\t1.000000\t2.000000\t0\t-\n", "line 2: bad state"},
        {head + "a\tstart\tstarted\t1.00000\t2.000000\t0\t-\n", "line 2: bad time"},
        {head + "a\tstart\tstarted\t1\t2.000000\t0\t-\n", "line 2: bad time"},
        {head + "a\tstart\tstarted\t-1.000000\t2.000000\t0\t-\n", "line 2: bad time"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\t256\t-\n", "line 2: bad exit status"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\tsig:0\t-\n", "line 2: bad exit status"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\t-3\t-\n", "line 2: bad exit status"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\t0\tx,,y\n", "line 2: bad waited-for name"},
        {head + "a\tstart\tstarted\t1.000000\t2.000000\t0\t\n", "line 2: bad waited-for name"},
    };
    // out and error are fresh for each case, so no message can be left over from the one before.
    for (const Case &c : cases) {
        rc::StateFile out;
        std::string error;
        EXPECT_FALSE(rc::parse_state(c.text, &out, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
    rc::StateFile out;
    EXPECT_TRUE(rc::parse_state(head + good, &out));
    // out still holds a record from the call above; parsing a file with only a head has to clear
    // it. The error argument may be left out.
    EXPECT_TRUE(rc::parse_state(head, &out));
    EXPECT_TRUE(out.scripts.empty());
}

// Only a missing file is an empty state: a path that is there but not a
// regular file (a FIFO, a folder) cannot be read, whatever errno an earlier
// call left behind.
TEST(RcStateFile, ReadsOnlyARegularFile) {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/velmora-rc-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string missing = std::string(dir) + "/missing", fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    rc::StateFile state;
    std::string error;
    // A missing file counts as success with no records, as before the first run.
    EXPECT_TRUE(rc::read_state_file(&state, &error, missing.c_str()));
    EXPECT_TRUE(state.scripts.empty());
    for (const std::string &path : {fifo, std::string(dir)}) {
        // Makes the stale errno look like "no such file". A reader that consulted errno without a
        // call having failed would take these paths for missing and report success.
        errno = ENOENT;
        EXPECT_FALSE(rc::read_state_file(&state, &error, path.c_str())) << path;
        EXPECT_EQ(error, "cannot be read") << path;
    }
    // The FIFO goes first, since rmdir removes only an empty folder.
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
