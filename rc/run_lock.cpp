/*
 * Opens and locks files with flock and keeps the holder's pid as text inside them. The lock and
 * the text are separate: the kernel drops the lock with its last descriptor, while the text stays
 * until mark_holder replaces it.
 */
#include "rc/run_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rc/state_file.h"

namespace rc {

LockHolder parse_lock_holder(std::string_view text) {
    LockHolder h;
    std::size_t i = 0;
    long pid = 0;
    // Stops after nine digits at the latest, which fit a 32-bit long; a tenth stays in rest and
    // makes the text name no holder.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && pid < 100000000)
        pid = pid * 10 + (text[i++] - '0');
    if (i == 0 || pid < 1)
        return h;
    std::string_view rest = text.substr(i);
    if (rest == "\n" || rest.empty()) {
        h.pid = pid;
    } else if (rest == " boot\n" || rest == " boot") {
        h.pid = pid;
        h.boot = true;
    }
    return h;
}

std::string lock_holder_text(long pid, bool boot) { return std::to_string(pid) + (boot ? " boot\n" : "\n"); }

int open_lock(const char *path) {
    mkdir(state_file_dir, 0755);
    return open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

bool try_lock(int fd) { return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool wait_lock(int fd) {
    if (fd < 0)
        return false;
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return true;
}

LockHolder read_holder(int fd) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? parse_lock_holder(std::string_view(buf, static_cast<std::size_t>(n))) : LockHolder{};
}

void mark_holder(int fd, bool boot) {
    std::string text = lock_holder_text(getpid(), boot);
    // Emptied first, so that "99\n" over "12345 boot\n" leaves no tail.
    if (ftruncate(fd, 0) == 0 && pwrite(fd, text.data(), text.size(), 0) < 0)
        return;
}

}  // namespace rc
