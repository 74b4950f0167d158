/*
 * Loads and replaces the state file as a whole, leaving its text form to format_state and
 * parse_state. New content goes to a temporary file that takes over the real name only when
 * complete, so a reader opens either the old state or the new one.
 */
#include "rc/state_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rc {

bool read_small_file(const char *path, std::string *out, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, before the check for a
    // regular file can refuse it.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Only a read of 0, the end of the file, counts as success. Exactly `limit` bytes still
        // pass; on failure *out may hold a part.
        if (n <= 0 || out->size() + static_cast<std::size_t>(n) > limit) {
            close(fd);
            return n == 0;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
}

bool write_state_file(const StateFile &state, const char *path, const char *dir) {
    mkdir(dir, 0755);
    // Being beside `path` keeps the rename within one file system, and the PID keeps two processes
    // from sharing a temporary file.
    std::string temp = std::string(path) + "." + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    std::string text = format_state(state);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            unlink(temp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error that came late, so it is checked before the old file is
    // replaced.
    if (close(fd) != 0 || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool read_state_file(StateFile *out, std::string *error, const char *path) {
    std::string text;
    if (!read_small_file(path, &text)) {
        *out = StateFile{};
        if (errno == ENOENT)
            return true;
        *error = "cannot be read";
        return false;
    }
    return parse_state(text, out, error);
}

}  // namespace rc
