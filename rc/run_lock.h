// The runner's locks. The run lock, /run/velmora/rc.lock, is held by one
// run at a time for its whole time; its file names the holder, "PID\n", or
// "PID boot\n" while the holder is the boot stage's background run. A
// level's run joins that run instead of waiting for it (its scripts then
// wait only for the boot stage's scripts their headers need); the join
// lock, /run/velmora/rc.join, keeps joining runs one at a time.
#pragma once

#include <string>
#include <string_view>

namespace rc {

inline constexpr const char *run_lock_path = "/run/velmora/rc.lock";
inline constexpr const char *join_lock_path = "/run/velmora/rc.join";

struct LockHolder {
    long pid = 0;       // 0: none named
    bool boot = false;  // the boot stage's background run
};

// Pure: the file's text and back. Anything but a decimal pid, optionally
// followed by " boot", names no holder.
LockHolder parse_lock_holder(std::string_view text);
std::string lock_holder_text(long pid, bool boot);

// Opens (creating) a lock file: the descriptor, or -1 with errno set.
int open_lock(const char *path);
// flock: taken at once, or not.
bool try_lock(int fd);
// flock, waiting as long as it takes (interrupted waits go on).
bool wait_lock(int fd);
LockHolder read_holder(int fd);
// Names this process as the holder.
void mark_holder(int fd, bool boot);

}  // namespace rc
