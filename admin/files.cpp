// Reading the files the tool is pointed at. Any path may name a FIFO or a
// device (by mistake or on purpose): opened without waiting and taken only
// when it is a regular file, none of them can hold the tool or feed it
// without end. Long files are read piecewise, so the tool's memory does
// not grow with a system log of any size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "admin/admin.h"

int open_regular_file(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    // Regular files never block; reads may wait for the disk as usual.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool is_regular_file(const std::string &path) {
    int fd = open_regular_file(path);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int read_whole_file(const std::string &path, std::string *content) {
    int fd = open_regular_file(path);
    if (fd < 0) return -1;
    content->clear();
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        content->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return 0;
}

int for_each_line(const std::string &path, size_t longest, const std::function<void(const std::string &)> &take) {
    int fd = open_regular_file(path);
    if (fd < 0) return -1;
    std::string line;
    bool overlong = false;   // the rest of this line is past `longest`
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return -1;
        }
        for (ssize_t i = 0; i < got; i++) {
            char c = buffer[i];
            if (c == '\n') {
                take(line);
                line.clear();
                overlong = false;
            } else if (!overlong) {
                if (line.size() < longest) line += c;
                else overlong = true;
            }
        }
    }
    if (!line.empty()) take(line);
    close(fd);
    return 0;
}
