// The program every benchmark starts, under velmora and under its floor
// alike: it appends "<tag> <event> <monotonic ns>" to a log first thing, so
// both sides are timed by the same clock at the same point of the child.
//
//   bench_stamp LOG TAG exit            start mark, then exit 0
//   bench_stamp LOG TAG hold            start mark, then sleep for ever
//   bench_stamp LOG TAG gate FIFO       start mark; wait for one byte (or
//                                       end of file) on FIFO; end mark; exit
//   bench_stamp LOG TAG exec PROG ARGS  exec mark, then PROG with argv[0]
//                                       "/sbin/init" and ARGS (times the
//                                       exec of a pid 1)
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static void mark(const char *log, const char *tag, char event) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[96];
    int n = snprintf(line, sizeof line, "%s %c %lld\n", tag, event,
                     static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, n) != n) {
        // A short append would corrupt the log; the reader skips bad lines.
    }
    close(fd);
}

int main(int argc, char **argv) {
    if (argc < 4) return 2;
    const char *log = argv[1], *tag = argv[2], *mode = argv[3];
    if (strcmp(mode, "exec") == 0) {
        if (argc < 5) return 2;
        mark(log, tag, 'B');
        const char *program = argv[4];
        argv[4] = const_cast<char *>("/sbin/init");
        execv(program, argv + 4);
        return 127;
    }
    mark(log, tag, 'S');
    if (strcmp(mode, "hold") == 0) {
        for (;;) pause();
    }
    if (strcmp(mode, "gate") == 0 && argc >= 5) {
        int fd = open(argv[4], O_RDONLY | O_CLOEXEC);
        char byte;
        if (fd >= 0 && read(fd, &byte, 1) < 0) {
            // Any wake-up ends the wait.
        }
        mark(log, tag, 'E');
    }
    return 0;
}
