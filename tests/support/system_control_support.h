// Helpers of the sandbox tests of the control channel and the run levels:
// request bytes laid out by hand from the wire format, the run-level records
// in the login accounting, and waits on what pid 1 holds open.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/support/request_bytes.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"

namespace control_sandbox {

// ---- Request records -----------------------------------------------------------
constexpr int32_t OP_SET_LEVEL = 1;
constexpr int32_t OP_SET_ENV = 6;

inline std::string request(int32_t opcode, int32_t level = 0, int32_t delay = 0,
                           const std::string &data = std::string(), size_t data_at = 0) {
    return test_requests::request_bytes(opcode, level, delay, data, data_at);
}

inline std::string level_request(char level, int32_t delay = 5) { return request(OP_SET_LEVEL, level, delay); }

// A variable list: each string with its NUL, then the empty string.
inline std::string env_request(const std::vector<std::string> &strings) {
    std::string data;
    for (const std::string &s : strings) data += s + '\0';
    data += '\0';
    return request(OP_SET_ENV, 0, 0, data);
}

// Writes `bytes` to the FIFO in one call. Fails (false) when nobody holds
// it open for reading or the write moved fewer bytes.
inline bool write_channel(const std::string &path, const std::string &bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) return false;
    ssize_t n = write(fd, bytes.data(), bytes.size());
    close(fd);
    return n == (ssize_t)bytes.size();
}

// ---- Scripts and boots ----------------------------------------------------------
// Prints its arguments on the console.
const char MARK_SCRIPT[] = "#!/bin/sh\necho \"$@\"\n";
// Leaves the environment it was started with in /tmp/env.<level>.
const char DUMP_SCRIPT[] = "#!/bin/sh\nenv > /tmp/env.$RUNLEVEL\necho dumped-$RUNLEVEL\n";

// ---- What pid 1 holds ------------------------------------------------------------
inline std::string channel_link(const sandbox &box) {
    return "/proc/" + std::to_string(box.init_pid()) + "/fd/10";
}

// True once pid 1 holds the FIFO that stands at /dev/initctl on descriptor
// 10, so a client's open does not wait.
inline bool channel_held(const sandbox &box) {
    struct stat held, at_path;
    if (stat(channel_link(box).c_str(), &held) != 0) return false;
    if (stat(box.initctl_path().c_str(), &at_path) != 0) return false;
    return S_ISFIFO(held.st_mode) && held.st_dev == at_path.st_dev && held.st_ino == at_path.st_ino;
}

inline bool wait_channel(const sandbox &box, int seconds = 30) {
    return sandbox::wait_for([&] { return channel_held(box); }, seconds);
}

// Boots into level 3 and waits until pid 1 serves the channel.
inline void boot_level_three_serving(sandbox &box) {
    boot_level_three(box);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(wait_channel(box)) << "pid 1 does not hold /dev/initctl";
}

// ---- Login accounting records ------------------------------------------------------
using test_records::account_record;
using test_records::read_records;
using test_records::records_of_type;

// The pid field of a run-level record: new level in the low byte, the one
// before in the next.
constexpr int level_pid(char level, char previous) { return level + 256 * previous; }

inline std::vector<int> level_pids(const sandbox &box) {
    std::vector<int> pids;
    for (const account_record &r : records_of_type(box.wtmp_path(), RUN_LVL)) pids.push_back(r.pid);
    return pids;
}

// The client, run inside the sandbox as the administrator would.
inline sandbox_result client(sandbox &box, const std::vector<std::string> &words) {
    std::vector<std::string> argv = {"/sbin/init"};
    argv.insert(argv.end(), words.begin(), words.end());
    return box.run(argv);
}

}  // namespace control_sandbox
