// The converted Debian 12 server as it comes up under velmora, one boot for
// every check that changes nothing: the console's login prompt and its
// password check, the card up under the name systemd gave it, an SSH login
// and nginx's page from the host, every daemon running as the same users
// and listening on the same sockets as under systemd (the units without an
// init script among them, with no step by hand), the daemons answering on
// the machine, the log daemon writing pid 1's messages, `velmora status`
// listing the services, and single-user mode behind the root password.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <string>

#include "base/version.h"
#include "tests/support/disk_support.h"

namespace {

// Requests made on the machine and what the first line of each one's answer
// starts with (a basic regular expression): the daemons serve, not only
// listen. A request over TCP is sent with bash's
// /dev/tcp and the first line of the reply kept.
std::string over_tcp(int port, const std::string &request) {
    return "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && printf '" + request +
           "' >&3 && timeout 20 head -n 1 <&3 | tr -d '\\r'";
}
struct answer_case {
    const char *what;
    std::string command;
    const char *starts;  // a basic regular expression
};
const answer_case ANSWERS[] = {
    {"apache2", over_tcp(8080, "GET / HTTP/1.0\\r\\n\\r\\n"), "HTTP/1.1 200 OK"},
    {"haproxy to nginx", over_tcp(8081, "GET / HTTP/1.0\\r\\n\\r\\n"), "HTTP/1.1 200 OK"},
    {"redis", over_tcp(6379, "PING\\r\\n"), "+PONG"},
    {"memcached", over_tcp(11211, "version\\r\\n"), "VERSION 1\\."},
    {"munin-node", over_tcp(4949, ""), "# munin node at debian-server"},
    {"postfix", over_tcp(25, ""), "220 debian-server ESMTP"},
    {"dovecot", over_tcp(143, ""), "* OK"},
    {"prometheus-node-exporter", over_tcp(9100, "GET /metrics HTTP/1.0\\r\\n\\r\\n"), "HTTP/1\\.[01] 200 OK"},
    {"postgresql", "cd / && su postgres -c \"psql -Atc 'select 6 * 7'\"", "42"},
    {"mariadb", "mariadb -N -e 'select 6 * 7'", "42"},
    {"bind9", "host -t A debian-server.velmora.test 127.0.0.1 | tail -n 1", "debian-server.velmora.test has address 10.0.2.15"},
    {"squid", over_tcp(3128, "GET cache_object://localhost/info HTTP/1.0\\r\\n\\r\\n"), "HTTP/1.1 "},
};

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
    EXPECT_EQ(guest_until("ip -4 -o addr show scope global | awk '$2 !~ /^tun/ { print $2, $4 }'", interface + " 10.0.2.15/24"),
              interface + " 10.0.2.15/24\n");

    // From the host: an SSH login to the server the init script started,
    // and nginx's default page.
    EXPECT_EQ(ssh_answer("echo answer-$((6 * 7)); hostname; ps -o comm= -p $PPID"),
              "answer-42\ndebian-server\nsshd\nSTATUS=0\n");
    EXPECT_EQ(ssh("exit 7"), "STATUS=7\n");
    std::string page = http_answer();
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << page;
    EXPECT_NE(page.find(NGINX_DEFAULT_PAGE), std::string::npos) << page;

    // Every daemon as under systemd, from the first boot after the
    // conversion: the same users, the same listening sockets.
    std::string recorded = read_host_file(disk_image_dir() + "/converted/systemd-services");
    for (const disk_service &service : DISK_SERVICES) {
        std::string line = "\n" + std::string(service.process) + " users=";
        size_t at = ("\n" + recorded).find(line);
        ASSERT_NE(at, std::string::npos) << service.process << " has no line in systemd's record:\n" << recorded;
        std::string under_systemd = recorded.substr(at, recorded.find('\n', at) - at);
        if (*service.socket) {
            EXPECT_NE((under_systemd + " ").find(std::string(service.socket) + " "), std::string::npos)
                << "under systemd: " << under_systemd;
        }
        if (service.script_users) {
            size_t users = under_systemd.find(" users=") + 7;
            under_systemd.replace(users, under_systemd.find(" listen=") - users, service.script_users);
        }
        std::string probe = disk_service_probe(service.process);
        if (!service.same_sockets) {
            under_systemd = under_systemd.substr(0, under_systemd.find(" listen="));
            probe += " | sed 's/ listen=.*//'";
        }
        EXPECT_EQ(guest_until(probe, under_systemd, 120), under_systemd + "\n") << guest("ps -e -o pid,ppid,user:16,comm");
    }
    // And they answer.
    for (const answer_case &request : ANSWERS) {
        std::string reply = guest_until(request.command + " | grep -q '^" + request.starts + "' && echo answered",
                                        "answered", 60);
        EXPECT_EQ(reply, "answered\n") << request.what << ": " << guest(request.command + " 2>&1");
    }

    // The log daemon writes its file: pid 1's message for a re-read of its
    // table reaches it through /dev/log.
    guest("telinit q");
    EXPECT_EQ(guest_until("grep -c 'debian-server init: Re-reading inittab' /var/log/syslog | sed 's/^[1-9].*/seen/'",
                          "seen"),
              "seen\n");

    // velmora status lists the init scripts' services and the table's.
    std::string status = guest("velmora status; echo exit=$?");
    EXPECT_NE(status.find("Run level 2"), std::string::npos) << status;
    for (const char *name : {"udev", "dbus", "cron", "nginx", "ssh", "dropbear", "networking", "apache2", "postgresql",
                             "mariadb", "named", "redis-server", "avahi-daemon", "wsdd", "rasdaemon"})
        EXPECT_NE(status.find(name), std::string::npos) << name << "\n" << status;
    // No script failed but those that fail by their packages' own doing, as
    // on any machine that boots through the scripts: e2scrub_reap's
    // e2scrub_all ends in error where lvm2 is not installed; ras-mc-ctl, and
    // rasdaemon's script that runs it, need dmidecode, which rasdaemon only
    // recommends; munin-node's script has start-stop-daemon await a
    // readiness notice for 15 s, which munin-node cannot send under Perl's
    // taint mode ("Insecure dependency in connect"), so the script says
    // failed while the daemon runs. velmora status then exits 3.
    const std::string own_failures[] = {"e2scrub_reap", "ras-mc-ctl", "rasdaemon", "munin-node"};
    bool any_failed = false;
    for (size_t at = 0, end; (end = status.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = status.substr(at, end - at);
        if (line.find(" failed") == std::string::npos && line.find("timed out") == std::string::npos) continue;
        std::string name = line.substr(line.find_first_not_of(' '));
        name = name.substr(0, name.find(' '));
        any_failed = true;
        EXPECT_NE(std::find(std::begin(own_failures), std::end(own_failures), name), std::end(own_failures))
            << line << "\n" << status;
    }
    EXPECT_NE(status.find(any_failed ? "exit=3" : "exit=0"), std::string::npos) << status;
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
    EXPECT_EQ(guest("ps -e -o comm= | grep -x -E 'cron|rsyslogd|sshd|dropbear|agetty|nginx|postgres|mariadbd' || echo none"),
              "none\n");
    // The boot is recorded before single-user mode; no level is yet.
    EXPECT_EQ(guest("utmpdump /var/run/utmp 2>/dev/null | grep -c '\\[reboot'"), "1\n");
    EXPECT_EQ(guest("runlevel"), "unknown\n");
}

}  // namespace
