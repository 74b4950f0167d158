/*
 * Reads and writes the state file on disk. Writing goes through a temporary file that is renamed
 * into place, so a reader sees either the old text or the new one, whole. Reading parses the main
 * file and then merges in the joined run's file beside it.
 */
#include "rc/state_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rc {

bool read_small_file(const char *path, std::string *out, std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; what is not a regular
    // file is refused below.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st;
    // errno says why for the caller, which tells a missing file apart.
    int error = fstat(fd, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : 0;
    if (error != 0) {
        close(fd);
        errno = error;
        return false;
    }
    out->clear();
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, a read error and too much data all leave here, and only end of file returns
        // true. A file of exactly `limit` bytes is accepted.
        if (n <= 0 || out->size() + static_cast<std::size_t>(n) > limit) {
            int error = n < 0 ? errno : EFBIG;
            close(fd);
            errno = error;
            return n == 0;
        }
        out->append(buf, static_cast<std::size_t>(n));
    }
}

bool write_state_file(const StateFile &state, const char *path, const char *dir) {
    // The result is ignored because the directory usually exists; if it is really missing, the
    // open below fails.
    mkdir(dir, 0755);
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
    // close comes first because it can still report a write error, and then the old file must
    // stay.
    if (close(fd) != 0 || rename(temp.c_str(), path) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string joined_state_file(const char *path) { return std::string(path) + joined_state_suffix; }

// A missing file is success with an empty state. `error` must not be null, since it is set
// directly on other read failures.
bool read_state_file(StateFile *out, std::string *error, const char *path) {
    std::string text;
    if (!read_small_file(path, &text)) {
        *out = StateFile{};
        if (errno != ENOENT) {
            *error = "cannot be read";
            return false;
        }
    } else if (!parse_state(text, out, error)) {
        return false;
    }
    StateFile joined;
    // The joined file is optional: if it is missing or does not parse, the main file's records
    // stand alone.
    if (read_small_file(joined_state_file(path).c_str(), &text) && parse_state(text, &joined))
        *out = merge_joined(*out, joined);
    return true;
}

}  // namespace rc
