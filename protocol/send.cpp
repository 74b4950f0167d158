// The writer of requests to /dev/initctl, shared by pid 1's client and the
// companion commands so that every program writes the same bytes and says
// the same when nobody reads them.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/request.h"

constexpr int SEND_TIMEOUT_SECONDS = 3;
constexpr long SEND_RETRY_NANOSECONDS = 20 * 1000 * 1000;

// One attempt to hand the record to the FIFO. Never waits: a FIFO that no
// process reads fails the open with ENXIO, one that is full the write with
// EAGAIN, and the caller tries again until its time is up. Something else
// at the path is never written to. Returns 0 when written, else the errno
// of the failure, NOT_A_FIFO for what is not a FIFO.
constexpr int NOT_A_FIFO = -1;
static int try_send(const unsigned char *wire) {
    int fd = open(CONTROL_PATH, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
        close(fd);
        return NOT_A_FIFO;
    }
    ssize_t written = write(fd, wire, CONTROL_REQUEST_SIZE);
    int failure = errno;
    close(fd);
    if (written == (ssize_t)CONTROL_REQUEST_SIZE) return 0;
    // A record below the pipe's atomic size goes in whole or not at all.
    return written < 0 ? failure : EIO;
}

static double seconds_now() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int send_request(const char *progname, const control_request *request) {
    unsigned char wire[CONTROL_REQUEST_SIZE];
    pack_request(request, wire);

    // Pid 1 holds the FIFO open for reading whenever it serves it; the
    // moments it does not (between a close and the next open) are bridged
    // by trying again for a bounded time.
    double deadline = seconds_now() + SEND_TIMEOUT_SECONDS;
    int failure;
    for (;;) {
        failure = try_send(wire);
        if (failure == 0) return 0;
        if ((failure != ENXIO && failure != EAGAIN && failure != EINTR) || seconds_now() >= deadline) break;
        struct timespec pause = {0, SEND_RETRY_NANOSECONDS};
        nanosleep(&pause, nullptr);
    }

    fprintf(stderr, "%s: ", progname);
    if (failure == NOT_A_FIFO) {
        fprintf(stderr, "%s is not a FIFO: nothing sent\n", CONTROL_PATH);
    } else if (failure == ENXIO) {
        fprintf(stderr, "no process reads the control channel %s\n", CONTROL_PATH);
    } else if (failure == EAGAIN || failure == EINTR) {
        fprintf(stderr, "timeout opening/writing control channel %s\n", CONTROL_PATH);
    } else {
        errno = failure;
        perror(CONTROL_PATH);
    }
    return 1;
}
