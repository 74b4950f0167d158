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
};

// Every daemon of the server with a process of its own. The socket column
// keeps a probe of a daemon that answers nowhere from matching an equally
// empty record.
inline constexpr disk_service DISK_SERVICES[] = {
    {"sshd", "tcp/0.0.0.0:22"},
    {"dropbear", "tcp/0.0.0.0:2022"},
    {"nginx", "tcp/0.0.0.0:80"},
    {"apache2", "tcp/*:8080"},
    {"postgres", "tcp/127.0.0.1:5432"},
    {"mariadbd", "tcp/127.0.0.1:3306"},
    {"named", "tcp/127.0.0.1:53"},
    {"redis-server", "tcp/127.0.0.1:6379"},
    {"memcached", "tcp/127.0.0.1:11211"},
    {"haproxy", "tcp/0.0.0.0:8081"},
    {"squid", "tcp/*:3128"},
    {"master", "tcp/0.0.0.0:25"},
    {"dovecot", "tcp/0.0.0.0:143"},
    {"chronyd", "udp/127.0.0.1:323"},
    {"smbd", "tcp/0.0.0.0:445"},
    {"nmbd", "udp/0.0.0.0:137"},
    {"rpcbind", "tcp/0.0.0.0:111"},
    {"rpc.mountd", ""},
    {"php-fpm8.2", "u_str//run/php/php8.2-fpm.sock"},
    {"fail2ban-server", "u_str//run/fail2ban/fail2ban.sock"},
    {"unattended-upgr", ""},
    {"atd", ""},
    {"smartd", ""},
    {"snmpd", "udp/127.0.0.1:161"},
    {"openvpn", "udp/0.0.0.0:1194"},
    {"munin-node", "tcp/*:4949"},
    {"prometheus-node", "tcp/*:9100"},
    {"avahi-daemon", "udp/0.0.0.0:5353"},
    {"wsdd", "tcp/*:5357"},
    {"rasdaemon", ""},
    {"rsyslogd", ""},
    {"cron", ""},
    {"dbus-daemon", "u_str//run/dbus/system_bus_socket"},
};

// A shell command that prints one line for the daemon `process`:
//   PROCESS users=USER[,USER...] listen=NETID/ADDRESS[ NETID/ADDRESS...]
// the users sorted, the sockets sorted, leaving out what differs from boot
// to boot by design: ports from the kernel's ephemeral range (32768 on) and
// abstract unix sockets.
inline std::string disk_service_probe(const std::string &process) {
    return "p='" + process +
           "'; u=$(ps -o user:32= -C \"$p\" | sort -u | paste -sd, -);"
           " l=$(ss -H -l -n -t -u -x -p 2>/dev/null | grep -F \"((\\\"$p\\\",\" | awk '{ a = $5; n = split(a, x, \":\");"
           " if ($1 ~ /^u_/) { if (a ~ /^@/) next } else if (x[n] + 0 >= 32768) next; print $1 \"/\" a }'"
           " | sort -u | paste -sd' ' -); echo \"$p users=$u listen=$l\"";
}

// Rows kept by the two databases across the machine's restarts: a shell
// command that adds the row `value` to a table of each (made when missing),
// and one that prints each database's rows, sorted:
//   postgresql: VALUE...
//   mariadb: VALUE...
inline std::string disk_rows_add(const std::string &value) {
    return "echo \"create table if not exists boots (v text); insert into boots values ('" + value +
           "');\" | su postgres -c 'psql -q -v ON_ERROR_STOP=1' && echo \"create database if not exists velmora;"
           " create table if not exists velmora.boots (v text); insert into velmora.boots values ('" +
           value + "');\" | mariadb && echo added";
}
inline const char *const DISK_ROWS_READ =
    "echo \"postgresql: $(echo \"select string_agg(v, ' ' order by v) from boots\" | su postgres -c 'psql -Atq')\";"
    " echo \"mariadb: $(echo \"select group_concat(v order by v separator ' ') from velmora.boots\" | mariadb -N)\"";

// A shell command that prints the lines of the databases' logs that tell of
// a start after an unclean stop, and "clean" when there is none. postgresql
// writes its own log; mariadb's goes to the system log (through logger).
inline const char *const DISK_DATABASE_RECOVERIES =
    "cat /var/log/postgresql/postgresql-15-main.log /var/log/syslog 2>/dev/null"
    " | grep -i -E 'not properly shut down|automatic recovery in progress|was interrupted|crash recovery' || echo clean";
