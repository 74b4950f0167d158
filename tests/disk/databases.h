// What the disk tests ask of the server's two databases: rows kept across
// the machine's restarts and the logs' word on how each came back. (psql
// runs from / : the postgres user may not enter root's home.)
#pragma once

#include <string>

// Rows kept by the two databases across the machine's restarts: a shell
// command that adds the row `value` to a table of each (made when missing),
// and one that prints each database's rows, sorted:
//   postgresql: VALUE...
//   mariadb: VALUE...
inline std::string disk_rows_add(const std::string &value) {
    return "echo \"set client_min_messages = warning; create table if not exists boots (v text); insert into boots values ('" + value +
           "');\" | su postgres -c 'cd / && psql -q -v ON_ERROR_STOP=1' && echo \"create database if not exists velmora;"
           " create table if not exists velmora.boots (v text); insert into velmora.boots values ('" +
           value + "');\" | mariadb && echo added";
}
inline const char *const DISK_ROWS_READ =
    "echo \"postgresql: $(echo \"select string_agg(v, ' ' order by v) from boots\" | su postgres -c 'cd / && psql -Atq')\";"
    " echo \"mariadb: $(echo \"select group_concat(v order by v separator ' ') from velmora.boots\" | mariadb -N)\"";

// A shell command that prints the lines of the databases' logs that tell of
// a start after an unclean stop, and "clean" when there is none. postgresql
// writes its own log; mariadb's goes to the system log (through logger).
inline const char *const DISK_DATABASE_RECOVERIES =
    "cat /var/log/postgresql/postgresql-15-main.log /var/log/syslog 2>/dev/null"
    " | grep -i -E 'not properly shut down|automatic recovery in progress|was interrupted|crash recovery' || echo clean";
