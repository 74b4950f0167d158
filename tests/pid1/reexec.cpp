// Re-exec in place against a real pid 1: the same process runs a fresh image
// of its program file, keeps its children and their entries, and stays in
// its old image when the hand-over cannot happen.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "base/version.h"

namespace {

const char RELOADING[] = "\rINIT: version " VELMORA_VERSION " reloading\r\n";
const char REEXEC_FAILED[] = "\rINIT: Attempt to re-exec failed\r\n";

using test_records::DEAD_RECORD;
using test_records::INIT_RECORD;

using test_records::account_record;

// The wtmp records, read field by field at their offsets.
std::vector<account_record> wtmp_records(const sandbox &box) { return test_records::read_records(box.wtmp_path()); }

// The ids of the records of one type from record `from` on, in file order.
std::vector<std::string> record_ids(const sandbox &box, int type, size_t from = 0) {
    std::vector<std::string> ids;
    std::vector<account_record> all = wtmp_records(box);
    for (size_t i = from; i < all.size(); i++)
        if (all[i].type == type) ids.push_back(all[i].id);
    return ids;
}

bool has_record(const sandbox &box, int type, const std::string &id, int pid) {
    for (const account_record &r : wtmp_records(box))
        if (r.type == type && r.id == id && r.pid == pid) return true;
    return false;
}


// The descriptors once pid 1 is at rest: the console and the accounting
// files are held only for an instant, so a stray descriptor is one that
// stays. Polls until only the resting ones are left, or gives up.
std::vector<int> resting_descriptors(pid_t host_pid) {
    std::vector<int> fds;
    sandbox::wait_for([&] { return (fds = descriptors_of(host_pid)) == RESTING_DESCRIPTORS; }, 10);
    return fds;
}

std::string status_field(pid_t host_pid, const std::string &name) {
    std::istringstream status(read_host_file("/proc/" + std::to_string(host_pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", name.size() + 1);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

bool signal_in_mask(const std::string &hex_mask, int signo) {
    uint64_t mask = strtoull(hex_mask.c_str(), nullptr, 16);
    return (mask >> (signo - 1)) & 1;
}

// The one live process whose command line contains `text`; pid 0 when
// there is none or more than one.
sandbox_process only(const sandbox &box, const std::string &text) {
    std::vector<sandbox_process> found = box.find(text);
    return found.size() == 1 ? found[0] : sandbox_process();
}

void request(sandbox &box, const std::string &level, const std::string &client = "/sbin/init") {
    sandbox_result r = box.run({client, level});
    EXPECT_EQ(r.status, 0) << client << " " << level << ": " << r.err;
}

// The system call number in which this C library's send blocks: sendto
// where the kernel has it for the platform, the socketcall multiplexer on
// 32-bit x86. A child blocks in a send on a full datagram socket and its
// /proc entry tells; -1 when that could not be seen.
long blocking_send_syscall() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0) return -1;
    while (send(pair[0], "x", 1, MSG_DONTWAIT) == 1) {
    }
    long number = -1;
    pid_t child = fork();
    if (child == 0) {
        send(pair[0], "x", 1, 0);
        _exit(0);
    }
    if (child > 0) {
        std::string path = "/proc/" + std::to_string(child) + "/syscall";
        sandbox::wait_for([&] {
            std::string text = read_host_file(path);
            if (text.empty() || !isdigit((unsigned char)text[0])) return false;
            number = strtol(text.c_str(), nullptr, 10);
            return true;
        }, 10);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(pair[0]);
    close(pair[1]);
    return number;
}

// Inode of the program file pid 1 is running.
ino_t running_image(pid_t host_pid) {
    struct stat st;
    if (stat(("/proc/" + std::to_string(host_pid) + "/exe").c_str(), &st) != 0) return 0;
    return st.st_ino;
}

ino_t file_inode(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

const char *const level_table =
    "1:34:respawn:/bin/sleep 1000\n"
    "m4:4:once:/bin/echo level-four-reached\n"
    "id:3:initdefault:\n";

// Boots level_table into level 3 and waits for its respawn process.
bool boot_with_sleeper(sandbox &box, sandbox_process &sleeper) {
    box.inittab(level_table);
    boot_level_three(box);
    if (::testing::Test::HasFatalFailure()) return false;
    sandbox::wait_for([&] { return only(box, "sleep 1000").pid != 0; });
    sleeper = only(box, "sleep 1000");
    return sleeper.pid != 0;
}

}  // namespace

TEST(Reexec, KeepsPidOneAndItsChildren) {
    REQUIRE_SANDBOX();
    sandbox box;
    sandbox_process sleeper;
    ASSERT_TRUE(boot_with_sleeper(box, sleeper)) << box.failure() << box.console();
    pid_t init = box.init_pid();
    // Written just after the fork, the record may come after the sleep shows.
    ASSERT_TRUE(sandbox::wait_for([&] { return record_ids(box, INIT_RECORD) == std::vector<std::string>{"1"}; }))
        << testing::PrintToString(record_ids(box, INIT_RECORD));

    size_t mark = box.console_mark();
    request(box, "U");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    EXPECT_TRUE(box.running());
    EXPECT_EQ(box.init_pid(), init);

    // A level change after the hand-over runs several passes of the new
    // image; a respawn entry that had come over as not running would have
    // been started again by then.
    mark = box.console_mark();
    request(box, "4");
    ASSERT_TRUE(box.wait_console("level-four-reached", 30, mark)) << box.console();
    sandbox_process now = only(box, "sleep 1000");
    EXPECT_EQ(now.host_pid, sleeper.host_pid) << "the respawn process was replaced";
    // The start record is written just after the fork, which the entry's
    // own output may overtake.
    std::vector<std::string> started;
    EXPECT_TRUE(sandbox::wait_for([&] { return (started = record_ids(box, INIT_RECORD)).size() >= 2; }))
        << testing::PrintToString(started);
    EXPECT_EQ(started, (std::vector<std::string>{"1", "m4"}))
        << "only the level-four entry was started after the hand-over";
    EXPECT_EQ(resting_descriptors(init), RESTING_DESCRIPTORS) << "only the control channel stays open";
    std::vector<std::string> ended = record_ids(box, DEAD_RECORD);
    EXPECT_EQ(std::count(ended.begin(), ended.end(), "1"), 0) << "the respawn process was accounted as ended";

    // The new image still knows the process: its end is accounted and the
    // entry is respawned.
    ASSERT_EQ(kill(sleeper.host_pid, SIGKILL), 0);
    EXPECT_TRUE(sandbox::wait_for([&] {
        sandbox_process p = only(box, "sleep 1000");
        return p.pid != 0 && p.host_pid != sleeper.host_pid;
    })) << "no respawn after the hand-over";
    EXPECT_TRUE(sandbox::wait_for([&] { return has_record(box, DEAD_RECORD, "1", sleeper.pid); }))
        << "no process-end record for pid " << sleeper.pid;
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; })) << "a child was left unreaped";
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_TRUE(box.running());
}

// Several respawn processes that end together are started again in one
// pass, in list order, and each start writes its record: the order of those
// records shows the order of the list. Pid 1 is held by the kernel (SIGSTOP
// cannot be caught) until all of them have ended.
static std::vector<std::string> restart_order(sandbox &box, const std::vector<std::string> &commands) {
    std::vector<sandbox_process> old;
    for (const std::string &c : commands) old.push_back(only(box, c));
    for (const sandbox_process &p : old)
        if (p.pid == 0) {
            ADD_FAILURE() << "a respawn process is missing";
            return {};
        }
    size_t from = wtmp_records(box).size();
    pid_t init = box.init_pid();
    box.signal(SIGSTOP);
    EXPECT_TRUE(sandbox::wait_for([&] { return status_field(init, "State")[0] == 'T'; }));
    for (const sandbox_process &p : old) kill(p.host_pid, SIGKILL);
    EXPECT_TRUE(sandbox::wait_for([&] { return (size_t)zombie_count(box) == old.size(); }));
    box.signal(SIGCONT);
    EXPECT_TRUE(sandbox::wait_for([&] { return record_ids(box, INIT_RECORD, from).size() == old.size(); }));
    return record_ids(box, INIT_RECORD, from);
}

TEST(Reexec, KeepsTheOrderOfTheEntries) {
    REQUIRE_SANDBOX();
    sandbox box;
    // Neither sorted nor reversed, so a reader that sorted or prepended
    // would show.
    box.inittab(
        "r3:3:respawn:/bin/sleep 1003\n"
        "r1:3:respawn:/bin/sleep 1001\n"
        "r4:3:respawn:/bin/sleep 1004\n"
        "r2:3:respawn:/bin/sleep 1002\n"
        "id:3:initdefault:\n");
    const std::vector<std::string> commands = {"sleep 1001", "sleep 1002", "sleep 1003", "sleep 1004"};
    const std::vector<std::string> table_order = {"r3", "r1", "r4", "r2"};
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(sandbox::wait_for([&] { return record_ids(box, INIT_RECORD).size() == 4; })) << box.console();
    // The observation itself, in the old image.
    ASSERT_EQ(restart_order(box, commands), table_order);

    size_t mark = box.console_mark();
    request(box, "U");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    EXPECT_EQ(restart_order(box, commands), table_order);
    // And once more through a second hand-over.
    mark = box.console_mark();
    request(box, "U");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    EXPECT_EQ(restart_order(box, commands), table_order);
    EXPECT_TRUE(box.running());
}

// A new program file installed over the old one is what runs after "U".
TEST(Reexec, RunsTheNewlyInstalledBinary) {
    REQUIRE_SANDBOX();
    sandbox box;
    sandbox_process sleeper;
    ASSERT_TRUE(boot_with_sleeper(box, sleeper)) << box.failure() << box.console();
    pid_t init = box.init_pid();
    ino_t booted = running_image(init);
    ASSERT_EQ(booted, file_inode(box.outside("/sbin/init")));
    // Another build: the same program with bytes behind its end, installed
    // as a new file in the old one's place.
    box.write("/sbin/init", box.read("/sbin/init") + std::string(4096, 'u'), 0755);
    ino_t installed = file_inode(box.outside("/sbin/init"));
    ASSERT_NE(installed, booted);

    size_t mark = box.console_mark();
    request(box, "U");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_EQ(running_image(init), installed);
    EXPECT_EQ(only(box, "sleep 1000").host_pid, sleeper.host_pid);
    EXPECT_EQ(record_ids(box, INIT_RECORD), std::vector<std::string>{"1"});
}

// A wrapper in front of the real program: the state pipe travels through
// the shell's exec, and the image it starts re-executes itself under the
// name it was started with.
TEST(Reexec, StatePipeSurvivesAWrapper) {
    REQUIRE_SANDBOX();
    sandbox box;
    sandbox_process sleeper;
    ASSERT_TRUE(boot_with_sleeper(box, sleeper)) << box.failure() << box.console();
    pid_t init = box.init_pid();
    box.write("/sbin/init.real", box.read("/sbin/init"), 0755);
    box.script("/sbin/init", "#!/bin/sh\necho upgraded >/dev/console\nexec /sbin/init.real \"$@\"\n");

    size_t mark = box.console_mark();
    request(box, "U", "/sbin/init.real");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    std::string shown = box.console().substr(mark);
    EXPECT_NE(shown.find("upgraded\n"), std::string::npos) << shown;
    EXPECT_EQ(running_image(init), file_inode(box.outside("/sbin/init.real")));
    EXPECT_EQ(only(box, "sleep 1000").host_pid, sleeper.host_pid);

    mark = box.console_mark();
    request(box, "U", "/sbin/init.real");
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();
    EXPECT_EQ(box.console().substr(mark).find("upgraded"), std::string::npos)
        << "the second re-exec went through the wrapper again";
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_EQ(only(box, "sleep 1000").host_pid, sleeper.host_pid);
    EXPECT_EQ(record_ids(box, INIT_RECORD), std::vector<std::string>{"1"});
}

TEST(Reexec, MissingProgramFileKeepsTheOldImage) {
    REQUIRE_SANDBOX();
    sandbox box;
    sandbox_process sleeper;
    ASSERT_TRUE(boot_with_sleeper(box, sleeper)) << box.failure() << box.console();
    pid_t init = box.init_pid();
    std::string binary = box.read("/sbin/init");
    box.write("/sbin/client", binary, 0755);
    box.remove("/sbin/init");

    size_t mark = box.console_mark();
    request(box, "U", "/sbin/client");
    ASSERT_TRUE(box.wait_console(REEXEC_FAILED, 30, mark)) << box.console();
    box.write("/sbin/init", binary, 0755);

    // The old image serves the next request through a reopened channel.
    mark = box.console_mark();
    request(box, "4");
    ASSERT_TRUE(box.wait_console("level-four-reached", 30, mark)) << box.console();
    EXPECT_EQ(box.console().find("reloading"), std::string::npos);
    EXPECT_EQ(box.init_pid(), init);
    EXPECT_TRUE(box.running());
    EXPECT_EQ(only(box, "sleep 1000").host_pid, sleeper.host_pid);
    EXPECT_TRUE(sandbox::wait_for([&] { return zombie_count(box) == 0; })) << "the stream writer was not reaped";
    EXPECT_EQ(resting_descriptors(init), RESTING_DESCRIPTORS) << "the state pipe or another descriptor stayed";
}

// In levels 0 and 6 the request is logged and nothing else happens.
TEST(Reexec, NotInLevelsZeroAndSix) {
    REQUIRE_SANDBOX();
    for (const char *level : {"0", "6"}) {
        SCOPED_TRACE(level);
        sandbox box;
        box.inittab("1:06:respawn:/bin/sleep 1000\n");
        ASSERT_TRUE(box.boot({level})) << box.failure();
        ASSERT_TRUE(sandbox::wait_for([&] { return only(box, "sleep 1000").pid != 0; })) << box.console();
        sandbox_process sleeper = only(box, "sleep 1000");
        pid_t init = box.init_pid();
        size_t log_mark = box.syslog_mark();
        request(box, "U");
        ASSERT_TRUE(box.wait_syslog("Trying to re-exec init", 30, log_mark));
        // Requests are served one after the other: once the next one has
        // been logged, the re-exec request is over.
        request(box, "Q");
        ASSERT_TRUE(box.wait_syslog("Re-reading inittab", 30, log_mark));
        std::string shown = box.console();
        EXPECT_EQ(shown.find("reloading"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("Attempt to re-exec failed"), std::string::npos) << shown;
        EXPECT_EQ(box.init_pid(), init);
        EXPECT_EQ(only(box, "sleep 1000").host_pid, sleeper.host_pid);
        EXPECT_EQ(zombie_count(box), 0) << "a stream writer was forked";
        EXPECT_EQ(resting_descriptors(init), RESTING_DESCRIPTORS);
    }
}

namespace {

// A socket of the test's own laid over the sandbox's /dev/log, so that the
// test decides when pid 1's system-log sends complete.
class held_syslog {
public:
    explicit held_syslog(const sandbox &box) {
        socket_path_ = box.outside("/tmp/held-log.sock");
        target_ = box.outside("/") + "dev/log";
        namespace_ = "/proc/" + std::to_string(box.init_pid()) + "/ns/mnt";
        receiver_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
        if (bind(receiver_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return;
        covered_ = in_sandbox_namespace(true);
    }
    ~held_syslog() {
        uncover();
        close(receiver_);
        unlink(socket_path_.c_str());
    }
    bool covered() const { return covered_; }
    // Fills the queue, so that the next send blocks; returns how many
    // datagrams went in.
    int fill() {
        int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
        int sent = 0;
        while (sent < 10000 && sendto(sender, "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr),
                                      sizeof addr) == 6)
            sent++;
        close(sender);
        return sent;
    }
    // Reads what is queued; the messages other than the filler are kept.
    void drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = recv(receiver_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            std::string line(buffer, n);
            if (line != "filler") received_ += line + "\n";
        }
    }
    const std::string &received() const { return received_; }
    void uncover() {
        if (covered_) in_sandbox_namespace(false);
        covered_ = false;
    }

private:
    // Mounts (or removes) the cover inside the sandbox's mount namespace,
    // from a single-threaded child that does nothing but system calls.
    bool in_sandbox_namespace(bool cover) {
        const char *ns = namespace_.c_str(), *from = socket_path_.c_str(), *to = target_.c_str();
        pid_t child = fork();
        if (child == 0) {
            int fd = open(ns, O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNS) != 0) _exit(1);
            if (cover ? mount(from, to, nullptr, MS_BIND, nullptr) : umount2(to, MNT_DETACH)) _exit(2);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string socket_path_, target_, namespace_, received_;
    int receiver_ = -1;
    bool covered_ = false;
};

}  // namespace

// A re-read (SIGHUP) recorded by the old image when the re-exec starts is
// dropped. The moment is made certain: pid 1 is held in the system-log send
// of "Trying to re-exec init", with every signal blocked, while the signal
// arrives; it is recorded when the send returns, right before the re-exec.
TEST(Reexec, DropsAReReadPendingAtTheHandOver) {
    REQUIRE_SANDBOX();
    sandbox box;
    sandbox_process sleeper;
    ASSERT_TRUE(boot_with_sleeper(box, sleeper)) << box.failure() << box.console();
    pid_t init = box.init_pid();
    // What a re-read would start.
    box.inittab(std::string(level_table) + "hu:3:respawn:/bin/sleep 2000\n");

    held_syslog log(box);
    ASSERT_TRUE(log.covered()) << "cannot reach the sandbox's mount namespace";
    ASSERT_GT(log.fill(), 0);
    size_t mark = box.console_mark();
    long send_call = blocking_send_syscall();
    ASSERT_GE(send_call, 0) << "cannot see which system call a blocked send is in";
    request(box, "U");
    ASSERT_TRUE(sandbox::wait_for([&] {
        return strtol(read_host_file("/proc/" + std::to_string(init) + "/syscall").c_str(), nullptr, 10) == send_call;
    })) << "pid 1 did not block in its system-log send";
    ASSERT_TRUE(signal_in_mask(status_field(init, "SigBlk"), SIGHUP)) << "signals are not held during the send";
    box.signal(SIGHUP);
    ASSERT_TRUE(sandbox::wait_for([&] { return signal_in_mask(status_field(init, "ShdPnd"), SIGHUP); }));
    EXPECT_EQ(box.console().find("reloading", mark), std::string::npos) << "the re-exec did not wait for the send";

    ASSERT_TRUE(sandbox::wait_for([&] {
        log.drain();
        return log.received().find("Trying to re-exec init") != std::string::npos;
    })) << log.received();
    log.uncover();
    ASSERT_TRUE(box.wait_console(RELOADING, 30, mark)) << box.console();

    // Had the re-read come over, the first pass of the new image would
    // have done it; a respawn later shows that pass is long over.
    ASSERT_EQ(kill(sleeper.host_pid, SIGKILL), 0);
    ASSERT_TRUE(sandbox::wait_for([&] {
        sandbox_process p = only(box, "sleep 1000");
        return p.pid != 0 && p.host_pid != sleeper.host_pid;
    }));
    EXPECT_TRUE(box.find("sleep 2000").empty()) << "the pending re-read was carried out";
    // The changed table is picked up by a re-read of its own.
    box.signal(SIGHUP);
    EXPECT_TRUE(sandbox::wait_for([&] { return only(box, "sleep 2000").pid != 0; }));
    EXPECT_EQ(box.init_pid(), init);
}
