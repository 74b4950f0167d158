// The login accounting records as pid 1 writes them: their paths, their
// reader, the run-level record's encoding, and the one record the commands
// write themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// ---- Login accounting records (records.cpp) -------------------------------------------
constexpr char ACCOUNT_UTMP_PATH[] = "/var/run/utmp";
constexpr char ACCOUNT_WTMP_PATH[] = "/var/log/wtmp";
// One utmp/wtmp record as pid 1 writes it: 384 bytes, read field by field at
// its offsets. Text fields hold the bytes up to the first NUL (the whole
// field when it has none).
constexpr size_t ACCOUNT_RECORD_SIZE = 384;

struct account_record {
    int type = 0;              // RUN_LVL, BOOT_TIME, INIT_PROCESS, DEAD_PROCESS, ...
    int pid = 0;
    std::string line, id, user, host;
    int64_t seconds = 0;       // ut_tv
    int32_t microseconds = 0;
};

// The whole records of `bytes`; a partial record at the end (one being
// written while we read) is left out.
std::vector<account_record> parse_account_records(const std::string &bytes);
// A record's time in microseconds since the epoch.
int64_t record_time_us(const account_record &record);

// The run-level record: user "runlevel", id "~~", line "~", its pid field
// the new level plus 256 times the one before.
constexpr char RUN_LEVEL_USER[] = "runlevel";
constexpr char ACCOUNT_SYSTEM_ID[] = "~~";
constexpr char ACCOUNT_SYSTEM_LINE[] = "~";
constexpr int encode_run_level(int level, int previous) { return level + 256 * previous; }
// The levels of a run-level record's pid field. False when the new level
// is no printable character; a previous one that is none reads 'N'.
bool decode_run_level(int pid, char *level, char *previous);
// The record that history readers show as the machine going down: a
// run-level record of this user.
constexpr char SHUTDOWN_USER[] = "shutdown";

// ---- History writer of the commands (history.cpp) ----------------------------------------
// Appends the shutdown record (pid 0, the running kernel's release as its
// host) to the wtmp file, only when that is a regular file that exists
// already: the administrator creates it. Returns 0 when it went in.
int append_shutdown_record();
