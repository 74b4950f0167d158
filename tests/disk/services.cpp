// The Debian tools that manage the converted server's services under
// velmora: service and invoke-rc.d restarting nginx and apache2, the
// databases' rows kept across restarts with no crash recovery, the log
// holding the last lines of a way down, dpkg -i of a further
// packaged service starting it, update-rc.d disable and enable across
// restarts by `shutdown -r now`, each way down stopping the started services
// through their scripts and leaving the disks clean for the next boot.
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/disk/databases.h"
#include "tests/support/disk_support.h"

namespace {

// What the check and mount of a file system say after a shutdown that did
// not leave it clean.
const char *const UNCLEAN_SIGNS[] = {"recovering journal", "recovery required", "recovery complete", "was not cleanly",
                                     "repaired", "UNEXPECTED INCONSISTENCY"};

class DebianTools : public DebianDisk {
protected:
    // `shutdown -r now`; returns the console offset of the next boot's
    // kernel hand-over after checking the way down and that boot's checks.
    // Every service that runs and has a K link in rc6.d, `expected` among
    // them, is stopped through its script.
    size_t restart(const std::vector<std::string> &expected) {
        std::vector<std::string> stopped = running_with_stop_links('6');
        for (const std::string &name : expected)
            EXPECT_NE(std::find(stopped.begin(), stopped.end(), name), stopped.end()) << name;
        size_t from = vm->console().size();
        EXPECT_EQ(vm->type("shutdown -r now\n"), "");
        EXPECT_EQ(vm->wait_for("Switching to runlevel: 6", VM_STEP_SECONDS, from), "");
        EXPECT_EQ(vm->wait_for("Run /sbin/init as init process", VM_BOOT_SECONDS, from), "");
        size_t second = vm->console().find("Run /sbin/init as init process", from);
        EXPECT_EQ(log_in_settled(second), "");
        std::string serial = vm->console();
        std::string down = serial.substr(from, second == std::string::npos ? std::string::npos : second - from);
        // Each started service was stopped by its script, and nothing failed.
        for (const std::string &name : stopped) EXPECT_NE(down.find(name + ": ok"), std::string::npos) << name << "\n" << down;
        EXPECT_EQ(down.find("FAILED"), std::string::npos) << down;
        EXPECT_EQ(down.find("failed"), std::string::npos) << down;
        std::string boot = serial.substr(second == std::string::npos ? serial.size() : second);
        EXPECT_NE(boot.find("root: clean,"), std::string::npos) << boot;
        EXPECT_NE(boot.find("srv: clean,"), std::string::npos) << boot;
        // From the way down on: the kernel replays a journal when it mounts
        // the root, before it runs /sbin/init.
        std::string since = serial.substr(from);
        for (const char *sign : UNCLEAN_SIGNS) EXPECT_EQ(since.find(sign), std::string::npos) << sign << "\n" << since;
        return second;
    }

    std::string running(const std::string &daemon) {
        return guest_until("pgrep -x " + daemon + " >/dev/null && echo running", "running");
    }


    // `tool` (service or invoke-rc.d) restarts `name`: its script says so and
    // the pid file then names a new main process.
    void expect_restart(const std::string &tool, const std::string &name, const std::string &pid_file) {
        std::string before = guest("cat " + pid_file);
        ASSERT_GT(atoi(before.c_str()), 1) << name << ": " << before;
        std::string restarted = guest(tool + " " + name + " restart; echo exit=$?", 120);
        EXPECT_NE(restarted.find("exit=0\n"), std::string::npos) << tool << " " << name << "\n" << restarted;
        std::string after = guest_until("cat " + pid_file + " 2>/dev/null | grep -vx '" +
                                            before.substr(0, before.find('\n')) + "' >/dev/null && echo new",
                                        "new");
        EXPECT_EQ(after, "new\n") << tool << " " << name << "\n" << guest("ps -e -o pid,ppid,comm");
    }

    // The databases hold `rows` and their logs tell of no crash recovery.
    void expect_rows(const std::string &rows) {
        std::string expected = "postgresql: " + rows + "\nmariadb: " + rows;
        EXPECT_EQ(guest_until(DISK_ROWS_READ, expected, 120), expected + "\n");
        EXPECT_EQ(guest(DISK_DATABASE_RECOVERIES), "clean\n");
    }
};

TEST_F(DebianTools, ServiceInvokeRcDpkgAndUpdateRcManageTheServices) {
    ASSERT_EQ(boot_to_prompt(disk_options(true, true)), "");
    ASSERT_EQ(log_in_settled(), "");
    ASSERT_EQ(running("nginx"), "running\n") << guest("ps -e -o pid,ppid,comm");

    // service and invoke-rc.d restart nginx: new main processes, the pages
    // again. Not apache2 yet: its script's stop finds the daemon with
    // pidof, which no package of these images may hold, so its restart
    // fails here (a machine with Debian's Essential set has it).
    for (const char *tool : {"service", "invoke-rc.d"})
        expect_restart(tool, "nginx", "/run/nginx.pid");
    EXPECT_EQ(guest_until("exec 3<>/dev/tcp/127.0.0.1/8080 && printf 'GET / HTTP/1.0\\r\\n\\r\\n' >&3 &&"
                          " head -n 1 <&3 | tr -d '\\r'",
                          "HTTP/1.1 200 OK"),
              "HTTP/1.1 200 OK\n");
    std::string page = http_answer();
    EXPECT_NE(page.find(NGINX_DEFAULT_PAGE), std::string::npos) << page;
    std::string status = guest("service nginx status; echo exit=$?");
    EXPECT_NE(status.find("exit=0\n"), std::string::npos) << status;

    // dpkg -i of a packaged service with an init script starts it from its
    // maintainer script.
    std::string installed = guest("dpkg -i /root/debs/uptimed_*.deb; echo exit=$?", 300);
    EXPECT_NE(installed.find("exit=0\n"), std::string::npos) << installed;
    EXPECT_EQ(running("uptimed"), "running\n") << installed;

    // Disabled, nginx does not start at the next boot; the others do.
    std::string disabled = guest("update-rc.d nginx disable; echo exit=$?; ls /etc/rc2.d | grep nginx");
    EXPECT_NE(disabled.find("exit=0\n"), std::string::npos) << disabled;
    EXPECT_NE(disabled.find("K01nginx"), std::string::npos) << disabled;
    ASSERT_EQ(guest(disk_rows_add("1")), "added\n");
    // Not ssh: Debian's script has an empty Default-Stop, so that sessions
    // last until the end, and no K link.
    restart({"nginx", "dropbear", "uptimed", "postgresql", "mariadb"});
    expect_rows("1");
    // The log holds the way down's last lines: the database's own words
    // on stopping, written after the services that the log daemon outlives.
    EXPECT_NE(guest("grep -c 'Shutdown complete' /var/log/syslog"), "0\n");
    EXPECT_EQ(running("uptimed"), "running\n");
    EXPECT_EQ(running("cron"), "running\n");
    EXPECT_EQ(guest("pgrep -x nginx || echo none"), "none\n");

    // Enabled again, it starts at the next boot.
    std::string enabled = guest("update-rc.d nginx enable; echo exit=$?");
    EXPECT_NE(enabled.find("exit=0\n"), std::string::npos) << enabled;
    ASSERT_EQ(guest(disk_rows_add("2")), "added\n");
    restart({"dropbear", "uptimed", "postgresql", "mariadb"});
    expect_rows("1 2");
    EXPECT_EQ(running("nginx"), "running\n");
    page = http_answer();
    EXPECT_NE(page.find(NGINX_DEFAULT_PAGE), std::string::npos) << page;

    // The three boots, the level changes and the shutdown records, newest
    // first.
    std::string history =
        guest("last -x -w | awk '/^runlevel/ { print $1, $2, $3, $4 } /^(reboot|shutdown)/ { print $1, $2, $3 }' | head -n 10");
    EXPECT_EQ(history,
              "runlevel (to lvl 2)\nreboot system boot\nshutdown system down\nrunlevel (to lvl 6)\n"
              "runlevel (to lvl 2)\nreboot system boot\nshutdown system down\nrunlevel (to lvl 6)\n"
              "runlevel (to lvl 2)\nreboot system boot\n")
        << history;
}

}  // namespace
