// A Debian 12 system booted from its disk with velmora as pid 1: logins on
// the serial console through agetty, login and PAM, the services of the
// stock table, an SSH login from the host, a service respawned after a
// kill, and single-user mode behind the root password.
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/disk_support.h"
#include "base/version.h"

namespace {

TEST_F(DebianDisk, LogsInOnTheSerialConsoleWithThePassword) {
    ASSERT_EQ(boot_to_prompt(disk_options()), "");
    std::string serial = vm->console();
    // The boot script ran every step without a failure, after pid 1's
    // banner and before the level.
    size_t banner = serial.find("INIT: version " VELMORA_VERSION " booting");
    size_t done = serial.find("boot: done");
    size_t level = serial.find("Entering runlevel: 2");
    ASSERT_NE(banner, std::string::npos) << vm->tail();
    ASSERT_NE(done, std::string::npos) << vm->tail();
    EXPECT_LT(banner, done);
    EXPECT_LT(done, level);
    EXPECT_EQ(serial.find("FAILED"), std::string::npos) << vm->tail();
    EXPECT_NE(serial.find("Debian GNU/Linux 12 debian-velmora ttyS0"), std::string::npos) << vm->tail();

    // A wrong password is refused; the right one opens a session.
    size_t from = vm->console().size();
    ASSERT_EQ(vm->type("tester\n"), "");
    ASSERT_EQ(vm->wait_for("Password: ", VM_STEP_SECONDS, from), "");
    ASSERT_EQ(vm->type("not-the-password\n"), "");
    ASSERT_EQ(vm->wait_for("Login incorrect", VM_STEP_SECONDS, from), "");
    ASSERT_EQ(log_in("tester", "tester", from), "");
    EXPECT_EQ(guest("id -un; tty"), "tester\n/dev/ttyS0\n");
    // login wrote the session into utmp through PAM, next to pid 1's own
    // records.
    std::string who = guest("who");
    EXPECT_NE(who.find("tester"), std::string::npos) << who;
    EXPECT_NE(who.find("ttyS0"), std::string::npos) << who;
    EXPECT_EQ(guest("/sbin/runlevel"), "N 2\n");
}

TEST_F(DebianDisk, RunsTheStockServicesAndStatusSaysSo) {
    ASSERT_EQ(boot_to_prompt(disk_options()), "");
    ASSERT_EQ(log_in("root", "root"), "");
    // Each service is a child of pid 1, in the foreground.
    for (const char *daemon : {"rsyslogd", "cron", "dropbear"})
        EXPECT_EQ(guest(std::string("ps -o ppid= -C ") + daemon + " | tr -d ' ' | sort -u"), "1\n") << daemon;
    // The log daemon writes its file: pid 1's message for a re-read of
    // its table reaches it through /dev/log.
    guest("telinit q");
    std::string logged;
    for (int tries = 0; tries < 50 && logged.empty(); tries++)
        logged = guest("grep -h ' init: Re-reading inittab' /var/log/syslog || sleep 0.2");
    EXPECT_NE(logged.find("debian-velmora init: Re-reading inittab"), std::string::npos) << logged;

    std::string status = guest("velmora status; echo exit=$?");
    EXPECT_NE(status.find("Run level 2"), std::string::npos) << status;
    EXPECT_NE(status.find("exit=0"), std::string::npos) << status;
    // Each service's line says it runs, with the pid the system sees.
    for (const char *id_and_daemon : {"sl rsyslogd", "cr cron", "ss dropbear"}) {
        std::string id(id_and_daemon, 2), daemon(id_and_daemon + 3);
        std::string pid = guest("ps -o pid= -C " + daemon + " | tr -d ' '");
        std::string line = guest("velmora status | grep '^  " + id + " '");
        EXPECT_NE(line.find("running (pid " + pid.substr(0, pid.find('\n')) + ")"), std::string::npos)
            << daemon << " " << pid << "\n" << status;
    }
}

TEST_F(DebianDisk, AnSshLoginFromTheHostRunsACommand) {
    ASSERT_EQ(boot_to_prompt(disk_options(true)), "");
    ASSERT_GT(ssh_port, 0);
    // The server makes its host key at its first connection, which takes a
    // while under emulation.
    std::string reply;
    for (int tries = 0; tries < 10; tries++) {
        reply = ssh("echo answer-$((6 * 7)); id -un; hostname; ps -o comm= -p $PPID");
        if (reply.find("STATUS=0") != std::string::npos) break;
        sleep(3);
    }
    EXPECT_EQ(reply, "answer-42\nroot\ndebian-velmora\ndropbear\nSTATUS=0\n");
    // A failing command's status comes back.
    EXPECT_EQ(ssh("exit 7"), "STATUS=7\n");
}

TEST_F(DebianDisk, AKilledServiceIsStartedAgain) {
    ASSERT_EQ(boot_to_prompt(disk_options()), "");
    ASSERT_EQ(log_in("root", "root"), "");
    std::string before = guest("pgrep -x cron");
    ASSERT_FALSE(before.empty()) << vm->tail();
    std::string after = guest(
        "old=$(pgrep -x cron); kill -KILL $old; new=; for i in $(seq 100); do new=$(pgrep -x cron);"
        " [ -n \"$new\" ] && [ \"$new\" != \"$old\" ] && break; sleep 0.2; done; echo $new");
    ASSERT_FALSE(after.empty() || after == "\n") << vm->tail();
    EXPECT_NE(after, before);
    EXPECT_EQ(guest("ps -o ppid= -p " + after.substr(0, after.size() - 1) + " | tr -d ' '"), "1\n");
    EXPECT_NE(guest("velmora status").find("running (pid " + after.substr(0, after.size() - 1) + ")"),
              std::string::npos);
}

TEST_F(DebianDisk, SingleUserModeAsksForTheRootPassword) {
    vm_disk options = disk_options();
    options.init_words = {"single"};
    ASSERT_EQ(vm->boot(options), "");
    ASSERT_EQ(vm->wait_for("root password for maintenance", VM_BOOT_SECONDS), "");
    // No getty and no service runs in single user.
    std::string serial = vm->console();
    EXPECT_EQ(serial.find(" login: "), std::string::npos);
    size_t from = serial.size();
    ASSERT_EQ(vm->type("wrong-password\n"), "");
    ASSERT_EQ(vm->wait_for("Login incorrect", VM_STEP_SECONDS, from), "");
    ASSERT_EQ(vm->wait_for("root password for maintenance", VM_STEP_SECONDS, from), "");
    ASSERT_EQ(vm->type("root\n"), "");
    ASSERT_EQ(vm->wait_for_shell(VM_STEP_SECONDS), "");
    EXPECT_EQ(guest("id -un"), "root\n");
    EXPECT_EQ(guest("ps -e -o comm= | grep -x -E 'cron|rsyslogd|dropbear|agetty' || echo none"), "none\n");
    // The boot is recorded before single-user mode; no level is yet.
    EXPECT_EQ(guest("utmpdump /var/run/utmp 2>/dev/null | grep -c '\\[reboot'"), "1\n") << guest("utmpdump /var/run/utmp; ls -l /run /var/run");
    EXPECT_EQ(guest("runlevel"), "unknown\n");
}

}  // namespace
