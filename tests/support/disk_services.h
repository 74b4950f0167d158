// The daemons of the Debian 12 server that tools/disk-image builds, and the
// probe that says how each answers: the users its processes run as and the
// sockets they listen on. tools/disk-convert records the probes on the
// server booted by systemd, before the conversion; the disk tests compare
// velmora's boot of the same disks with that record.
#pragma once

#include <string>

// The memory of the machines that boot the server: its databases, Samba and
// the Python daemons together need a gigabyte.
constexpr int DISK_MEMORY_MB = 1024;

struct disk_service {
    const char *process;  // the process name (at most 15 characters, as ps and ss show it)
    const char *socket;   // a socket it must listen on, as the probe prints it, or "" for none
    bool same_sockets;    // listens where it did under systemd (else only its users are compared)
    // The users under velmora where the package's init script itself runs
    // the daemon otherwise than its unit does (nullptr: as under systemd).
    const char *script_users = nullptr;
};

// Every daemon of the server with a process of its own. The socket column
// keeps a probe of a daemon that answers nowhere from matching an equally
// empty record. The log daemon reads the journal's socket under systemd and
// /dev/log without it; the others listen where they did. smartd finds no
// disk to watch in QEMU and ends, under either init; wsdd had ended under
// systemd too when its probe ran. Three packages' init scripts run their
// daemons otherwise than their units, as on any machine that boots through
// the scripts: haproxy's starts it with -D, one process of its user, where
// the unit runs a master of root's (-Ws) beside it; unattended-upgrades's
// start does nothing by design (its work is at the stop), where the unit
// keeps a helper waiting for the shutdown; smartmontools's unit has
// ConditionVirtualization=no, so the service manager never starts smartd
// in QEMU, while the script does.
inline constexpr disk_service DISK_SERVICES[] = {
    {"sshd", "tcp/0.0.0.0:22", true},
    {"dropbear", "tcp/0.0.0.0:2022", true},
    {"nginx", "tcp/0.0.0.0:80", true},
    {"apache2", "tcp/*:8080", true},
    {"postgres", "tcp/127.0.0.1:5432", true},
    {"mariadbd", "tcp/127.0.0.1:3306", true},
    {"named", "tcp/127.0.0.1:53", true},
    {"redis-server", "tcp/127.0.0.1:6379", true},
    {"memcached", "tcp/127.0.0.1:11211", true},
    {"haproxy", "tcp/0.0.0.0:8081", true, "haproxy"},
    {"squid", "tcp/*:3128", true},
    {"master", "tcp/0.0.0.0:25", true},
    {"dovecot", "tcp/0.0.0.0:143", true},
    {"chronyd", "udp/127.0.0.1:323", true},
    {"smbd", "tcp/0.0.0.0:445", true},
    {"nmbd", "udp/0.0.0.0:137", true},
    {"rpcbind", "tcp/0.0.0.0:111", true},
    {"rpc.mountd", "", true},
    {"php-fpm8.2", "u_str//run/php/php8.2-fpm.sock", true},
    {"fail2ban-server", "u_str//var/run/fail2ban/fail2ban.sock", true},
    {"unattended-upgr", "", true, ""},
    {"atd", "", true},
    {"smartd", "", true, "root"},
    {"snmpd", "udp/127.0.0.1:161", true},
    {"openvpn", "udp/0.0.0.0:1194", true},
    {"munin-node", "tcp/*:4949", true},
    {"prometheus-node", "tcp/*:9100", true},
    {"avahi-daemon", "udp/0.0.0.0:5353", true},
    {"wsdd", "", true},
    {"rasdaemon", "", true},
    {"rsyslogd", "", false},
    {"cron", "", true},
    {"dbus-daemon", "u_str//run/dbus/system_bus_socket", true},
};

// A shell command that prints one line for the daemon `process`:
//   PROCESS users=USER[,USER...] listen=NETID/ADDRESS[ NETID/ADDRESS...]
// the users sorted, the sockets sorted, leaving out what differs from boot
// to boot by design: ports from the kernel's ephemeral range (32768 on),
// link-local addresses (the VPN's tunnel draws a new one each time),
// abstract unix sockets and those named for a process (haproxy's
// temporary names, Samba's messaging sockets).
inline std::string disk_service_probe(const std::string &process) {
    return "p='" + process +
           "'; u=$(ps -o user:32= -C \"$p\" | sort -u | paste -sd, -);"
           " l=$(ss -H -l -n -t -u -x -p 2>/dev/null | grep -F \"((\\\"$p\\\",\" | awk '{ a = $5; n = split(a, x, \":\");"
           " if ($1 ~ /^u_/) { if (a ~ /^@|\\.tmp$|\\/msg\\.sock\\//) next } else if (x[n] + 0 >= 32768 || a ~ /^\\[fe80:/) next;"
           " print $1 \"/\" a }'"
           " | sort -u | paste -sd' ' -); echo \"$p users=$u listen=$l\"";
}

// A shell command that succeeds while one of velmora-rc's runs goes on. A
// run keeps the run lock's file open until it ends; the relay that a run
// leaves behind, which copies what its daemons still write to the console
// and the log (the node exporter logs on its output for as long as it
// runs), has the same name but has closed it, and does not count.
inline const char *const DISK_RC_RUNNING =
    "pgrep -x velmora-rc | while read -r p; do ls -l /proc/$p/fd 2>/dev/null"
    " | grep -q \" /run/velmora/rc.lock$\" && echo run; done | grep -q run";
