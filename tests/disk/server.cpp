// The converted Debian 12 server as it comes up under velmora, one boot for
// every check that changes nothing: the console's login prompt and its
// password check, the card up under the name systemd gave it, an SSH login
// and nginx's page from the host, the packaged services started from their
// init scripts, the two units without one kept through the lines that
// `velmora units` suggests, `velmora status` listing them all, and
// single-user mode behind the root password.
#include <unistd.h>

#include <cstdlib>

#include <string>

#include "base/version.h"
#include "tests/support/disk_support.h"

namespace {

// Daemons that the server's packages start from their init scripts.
const char *const SCRIPT_DAEMONS[] = {"systemd-udevd", "dbus-daemon", "cron", "nginx", "dropbear", "dhclient"};

TEST_F(DebianDisk, TheConvertedServerComesUpWithItsServices) {
    ASSERT_EQ(boot_to_prompt(disk_options(true)), "");
    std::string serial = vm->console();
    // The boot script ran every step without a failure, after pid 1's
    // banner and before the level; no init script failed.
    size_t banner = serial.find("INIT: version " VELMORA_VERSION " booting");
    size_t done = serial.find("boot: done");
    size_t level = serial.find("Entering runlevel: 2");
    ASSERT_NE(banner, std::string::npos) << vm->tail();
    ASSERT_NE(done, std::string::npos) << vm->tail();
    EXPECT_LT(banner, done);
    EXPECT_LT(done, level);
    EXPECT_EQ(serial.find("FAILED"), std::string::npos) << vm->tail();
    EXPECT_NE(serial.find("Debian GNU/Linux 12 debian-server ttyS0"), std::string::npos) << vm->tail();

    // A wrong password is refused; the right one opens a session, which
    // login records in utmp through PAM.
    size_t from = vm->console().size();
    ASSERT_EQ(vm->type("root\n"), "");
    ASSERT_EQ(vm->wait_for("Password: ", VM_STEP_SECONDS, from), "");
    ASSERT_EQ(answer_password(*vm, "not-the-password", {"Login incorrect"}, from), "");
    ASSERT_EQ(log_in_settled(from), "");
    EXPECT_EQ(guest("id -un; tty; readlink /proc/1/exe"), "root\n/dev/ttyS0\n/usr/sbin/init\n");
    EXPECT_NE(guest("who").find("ttyS0"), std::string::npos);
    EXPECT_EQ(guest("/sbin/runlevel"), "N 2\n");
    // The second disk: /srv checked and mounted, the swap on.
    EXPECT_EQ(guest("findmnt -n -o SOURCE,FSTYPE /srv; swapon --noheadings --show=NAME"),
              "/dev/nvme1n1p1 ext4\n/dev/nvme1n1p2\n");

    // The card by DHCP, under the name it had under systemd.
    std::string interface = systemd_interface();
    ASSERT_FALSE(interface.empty());
    EXPECT_EQ(guest_until("ip -4 -o addr show scope global | awk '{ print $2, $4 }'", interface + " 10.0.2.15/24"),
              interface + " 10.0.2.15/24\n");

    // From the host: an SSH login to the server the init script started,
    // and nginx's default page.
    EXPECT_EQ(ssh_answer("echo answer-$((6 * 7)); hostname; ps -o comm= -p $PPID"),
              "answer-42\ndebian-server\ndropbear\nSTATUS=0\n");
    EXPECT_EQ(ssh("exit 7"), "STATUS=7\n");
    std::string page = http_answer();
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find(NGINX_DEFAULT_PAGE), std::string::npos) << page;

    for (const char *daemon : SCRIPT_DAEMONS)
        EXPECT_EQ(guest_until(std::string("pgrep -x ") + daemon + " >/dev/null && echo running", "running"),
                  "running\n")
            << daemon << "\n" << guest("ps -e -o pid,ppid,comm");

    // The units without an init script, kept as a converting user does: the
    // table lines that `velmora units` suggests, appended to the table. The
    // log daemon gets a line of its own; the time daemon, which runs under a
    // user of its own with a capability and folders the service manager
    // would make, a line through `velmora run-unit`.
    std::string units = guest("velmora units; echo exit=$?");
    EXPECT_NE(units.find("# 2 with a table line"), std::string::npos) << units;
    std::string added = guest("velmora units | grep -E '^[A-Za-z0-9]{1,4}:[0-9]*:respawn:/' | tee -a /etc/inittab;"
                              " velmora check /etc/inittab >/dev/null && telinit q && echo applied");
    EXPECT_NE(added.find(":2345:respawn:/usr/sbin/rsyslogd "), std::string::npos) << units;
    EXPECT_NE(added.find(":2345:respawn:/usr/sbin/velmora run-unit systemd-timesyncd.service\n"), std::string::npos)
        << units;
    EXPECT_NE(added.find("applied\n"), std::string::npos) << added;
    EXPECT_EQ(guest_until("ps -o ppid= -C rsyslogd | tr -d ' '", "1"), "1\n");
    // The log daemon writes its file: pid 1's message for a re-read of its
    // table reaches it through /dev/log.
    guest("telinit q");
    EXPECT_EQ(guest_until("grep -c 'debian-server init: Re-reading inittab' /var/log/syslog | sed 's/^[1-9].*/seen/'",
                          "seen"),
              "seen\n");
    // The time daemon: pid 1's child under its own user, with the one
    // capability it is granted, in the folders made for it. (Its process
    // name is longer than the 15 characters that pgrep matches.)
    auto pid_of = [](const std::string &daemon) { return "$(ps -o pid= -C " + daemon + " | tr -d ' ')"; };
    const std::string time_daemon = "ps -o user:32=,ppid= -C systemd-timesyncd | awk '{ print $1, $2 }'";
    EXPECT_EQ(guest_until(time_daemon, "systemd-timesync 1"), "systemd-timesync 1\n")
        << guest("ps -e -o pid,ppid,user:20,comm; tail -n 20 /var/log/syslog");
    EXPECT_EQ(guest("grep -E '^Cap(Eff|Amb)' /proc/" + pid_of("systemd-timesyncd") + "/status | tr -d '\\t'"),
              "CapEff:0000000002000000\nCapAmb:0000000002000000\n");
    EXPECT_EQ(guest("stat -c '%n %U:%G %a' /run/systemd/timesync /var/lib/systemd/timesync"),
              "/run/systemd/timesync systemd-timesync:systemd-timesync 755\n"
              "/var/lib/systemd/timesync systemd-timesync:systemd-timesync 755\n");
    // It stays up: the same process some seconds later.
    std::string time_pid = guest("echo " + pid_of("systemd-timesyncd"));
    ASSERT_GT(atoi(time_pid.c_str()), 1) << time_pid;
    EXPECT_EQ(guest("sleep 5; echo " + pid_of("systemd-timesyncd")), time_pid);
    // A killed one comes back, each of them.
    for (const char *daemon : {"rsyslogd", "systemd-timesyncd"}) {
        std::string old_pid = guest("echo " + pid_of(daemon));
        old_pid = old_pid.substr(0, old_pid.find('\n'));
        ASSERT_GT(atoi(old_pid.c_str()), 1) << daemon << " " << old_pid;
        guest("kill -KILL " + old_pid);
        std::string back =
            guest_until("p=" + pid_of(daemon) + "; [ -n \"$p\" ] && [ \"$p\" != " + old_pid + " ] && echo back", "back");
        EXPECT_EQ(back, "back\n") << daemon;
    }
    EXPECT_EQ(guest_until(time_daemon, "systemd-timesync 1"), "systemd-timesync 1\n");

    // velmora status lists the init scripts' services and the table's.
    std::string status = guest("velmora status; echo exit=$?");
    EXPECT_NE(status.find("Run level 2"), std::string::npos) << status;
    for (const char *name : {"udev", "dbus", "cron", "nginx", "dropbear", "networking", "rsyslogd", "systemd-timesyncd"})
        EXPECT_NE(status.find(name), std::string::npos) << name << "\n" << status;
    EXPECT_NE(status.find("exit=0"), std::string::npos) << status;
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
    ASSERT_EQ(answer_password(*vm, "wrong-password", {"Login incorrect"}, from), "");
    ASSERT_EQ(vm->wait_for("root password for maintenance", VM_STEP_SECONDS, from), "");
    from = vm->console().size();
    ASSERT_EQ(answer_password(*vm, "root", {"~# "}, from), "");
    ASSERT_EQ(vm->wait_for_shell(VM_STEP_SECONDS), "");
    ASSERT_EQ(settle(), "");
    EXPECT_EQ(guest("id -un"), "root\n");
    EXPECT_EQ(guest("ps -e -o comm= | grep -x -E 'cron|rsyslogd|dropbear|agetty|nginx' || echo none"), "none\n");
    // The boot is recorded before single-user mode; no level is yet.
    EXPECT_EQ(guest("utmpdump /var/run/utmp 2>/dev/null | grep -c '\\[reboot'"), "1\n");
    EXPECT_EQ(guest("runlevel"), "unknown\n");
}

}  // namespace
