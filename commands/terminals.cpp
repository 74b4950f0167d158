// Warnings to the terminals of everybody logged in, found as the
// USER_PROCESS slots of the utmp file.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>

#include "admin/admin.h"
#include "base/disposition.h"
#include "commands/commands.h"

bool warnable_line(const std::string &line) {
    std::string name = line;
    // utmp names every pseudo-terminal "pts/N", its only line with a '/'.
    if (line.compare(0, 4, "pts/") == 0) {
        name = line.substr(4);
        if (name.empty()) return false;
        for (char c : name)
            if (c < '0' || c > '9') return false;
        return true;
    }
    if (name.empty() || name[0] == '.') return false;
    for (char c : name)
        if (!isalnum((unsigned char)c) && c != '_' && c != '-' && c != '.') return false;
    return true;
}

std::vector<std::string> logged_in_lines(const std::string &utmp_path) {
    std::vector<std::string> lines;
    std::string bytes;
    if (read_whole_file(utmp_path, &bytes) != 0) return lines;
    for (const account_record &record : parse_account_records(bytes)) {
        // utmp is writable by its group: a line is trusted only as a name of
        // a terminal under /dev.
        if (record.type != USER_PROCESS || !warnable_line(record.line)) continue;
        if (std::find(lines.begin(), lines.end(), record.line) == lines.end()) lines.push_back(record.line);
    }
    return lines;
}

int warn_terminals(const std::string &utmp_path, const std::string &text) {
    int reached = 0;
    // A terminal whose reader has gone must not end the warner.
    set_disposition(SIGPIPE, SIG_IGN, 0);
    for (const std::string &line : logged_in_lines(utmp_path)) {
        std::string path = "/dev/" + line;
        // Non-blocking and without becoming its controlling terminal: a
        // stuck or flow-stopped terminal is skipped rather than waited for.
        // Only a terminal: a line naming another device (null, a disk) is
        // not written to.
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (!isatty(fd)) {
            close(fd);
            continue;
        }
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n > 0) done += (size_t)n;
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
        if (done == text.size()) reached++;
        close(fd);
    }
    return reached;
}
