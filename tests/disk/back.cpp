// The way back: on the converted server running velmora, `dpkg -r
// velmora-init` and `dpkg --purge` give systemd its paths again, systemd's
// `reboot` restarts the machine through velmora (which still runs the K
// scripts of level 6 through the runner that the package velmora keeps),
// and the next boot is systemd's with the server's services and the rows
// the databases took under velmora, recovered from nothing; velmora's
// packages installed again and a reboot bring velmora back.
#include <string>

#include "tests/disk/databases.h"
#include "tests/support/disk_support.h"

namespace {

TEST_F(DebianDisk, BackToSystemdAndToVelmoraAgain) {
    ASSERT_EQ(boot_to_prompt(disk_options(true, true)), "");
    ASSERT_EQ(log_in_settled(), "");
    ASSERT_EQ(guest(disk_rows_add("under-velmora")), "added\n");

    std::string removed = guest("dpkg -r velmora-init; echo exit=$?", 300);
    EXPECT_NE(removed.find("exit=0\n"), std::string::npos) << removed;
    // The runner stays with the package velmora: that way down still stops
    // the init scripts' services.
    EXPECT_NE(removed.find("The way down of this boot still stops the init scripts'"), std::string::npos) << removed;
    std::string purged = guest("dpkg --purge velmora-init; echo exit=$?", 300);
    EXPECT_NE(purged.find("exit=0\n"), std::string::npos) << purged;
    // systemd's paths are its own again, nothing of velmora's diverts them.
    EXPECT_EQ(guest("readlink -f /sbin/init /sbin/reboot; dpkg-divert --list | grep -c velmora"),
              "/usr/lib/systemd/systemd\n/usr/bin/systemctl\n0\n");

    // systemd's reboot, asked of velmora still running as pid 1.
    size_t from = vm->console().size();
    ASSERT_EQ(vm->type("reboot\n"), "");
    ASSERT_EQ(vm->wait_for("Run /sbin/init as init process", VM_BOOT_SECONDS, from), "");
    size_t second = vm->console().find("Run /sbin/init as init process", from);
    // The table went with the purge: pid 1 ran the runner for level 6
    // itself before it ended every process.
    size_t stopping = vm->console().find("INIT: Stopping the init scripts' services: /sbin/velmora-rc 6", from);
    EXPECT_LT(stopping, second) << vm->console().substr(from);
    ASSERT_EQ(log_in_settled(second), "");
    EXPECT_EQ(vm->console().find("INIT: version", second), std::string::npos);
    EXPECT_EQ(guest("readlink /proc/1/exe"), "/usr/lib/systemd/systemd\n");
    std::string interface = systemd_interface();
    EXPECT_EQ(guest_until("ip -4 -o addr show scope global | awk '$2 !~ /^tun/ { print $2, $4 }'", interface + " 10.0.2.15/24"),
              interface + " 10.0.2.15/24\n");
    for (const char *unit : {"nginx", "cron", "dbus", "rsyslog", "chrony", "ssh", "dropbear", "networking", "postgresql",
                             "mariadb"})
        EXPECT_EQ(guest_until(std::string("systemctl is-active ") + unit, "active"), "active\n") << unit;
    EXPECT_EQ(ssh_answer("ps -o comm= -p 1"), "systemd\nSTATUS=0\n");
    EXPECT_EQ(guest_until(DISK_ROWS_READ, "postgresql: under-velmora\nmariadb: under-velmora", 120),
              "postgresql: under-velmora\nmariadb: under-velmora\n");
    EXPECT_EQ(guest(DISK_DATABASE_RECOVERIES), "clean\n");
    std::string page = http_answer();
    EXPECT_NE(page.find(NGINX_DEFAULT_PAGE), std::string::npos) << page;

    // And to velmora again, as the first time.
    std::string installed = guest("dpkg -i /root/velmora/*.deb; echo exit=$?", 300);
    EXPECT_NE(installed.find("exit=0\n"), std::string::npos) << installed;
    from = vm->console().size();
    ASSERT_EQ(vm->type("reboot\n"), "");
    ASSERT_EQ(vm->wait_for("INIT: version", VM_BOOT_SECONDS, from), "");
    size_t third = vm->console().find("INIT: version", from);
    ASSERT_EQ(log_in_settled(third), "");
    EXPECT_EQ(guest("runlevel"), "N 2\n");
    EXPECT_EQ(guest_until("pgrep -x nginx >/dev/null && echo running", "running"), "running\n");
    page = http_answer();
    EXPECT_NE(page.find(NGINX_DEFAULT_PAGE), std::string::npos) << page;
}

}  // namespace
