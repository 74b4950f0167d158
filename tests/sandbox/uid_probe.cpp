// Preloaded into the programs of a unit's start by an environment file: its
// constructor appends the real and effective user of each process it is
// loaded into, and the program's name, to the file UID_PROBE_LOG names. A
// line with uid 0 means the unit's environment reached a root process.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

__attribute__((constructor)) static void report_user() {
    const char *log = getenv("UID_PROBE_LOG");
    if (!log) return;
    char name[64] = "?";
    int self = open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (self >= 0) {
        ssize_t got = read(self, name, sizeof name - 1);
        if (got > 0) name[got - (name[got - 1] == '\n')] = '\0';
        close(self);
    }
    char line[128];
    int n = snprintf(line, sizeof line, "%u %u %s\n", getuid(), geteuid(), name);
    int fd = open(log, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, line, static_cast<size_t>(n)) != n) {}
    close(fd);
}
