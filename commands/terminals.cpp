// Warnings to the terminals of everybody logged in, found as the
// USER_PROCESS slots of the utmp file.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>

#include "admin/admin.h"
#include "commands/commands.h"

std::vector<std::string> logged_in_lines(const std::string &utmp_path) {
    std::vector<std::string> lines;
    std::string bytes;
    if (read_whole_file(utmp_path, &bytes) != 0) return lines;
    for (const account_record &record : parse_account_records(bytes)) {
        if (record.type != USER_PROCESS || record.line.empty()) continue;
        // A line is a name under /dev; anything that climbs out is not one.
        if (record.line.find("..") != std::string::npos) continue;
        if (std::find(lines.begin(), lines.end(), record.line) == lines.end()) lines.push_back(record.line);
    }
    return lines;
}

int warn_terminals(const std::string &utmp_path, const std::string &text) {
    int reached = 0;
    // A terminal whose reader has gone must not end the warner.
    signal(SIGPIPE, SIG_IGN);
    for (const std::string &line : logged_in_lines(utmp_path)) {
        std::string path = line[0] == '/' ? line : "/dev/" + line;
        // Non-blocking and without becoming its controlling terminal: a
        // stuck or flow-stopped terminal is skipped rather than waited for.
        int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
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
