// The client: the same program, started by the superuser as anything but
// pid 1, sends one request over /dev/initctl and exits.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/state.h"
#include "control/control.h"

constexpr char CLIENT_LEVELS[] = "0123456789SsQqAaBbCcUu";
constexpr int CLIENT_TIMEOUT_SECONDS = 3;
constexpr long CLIENT_RETRY_NANOSECONDS = 20 * 1000 * 1000;

static void write_usage(const char *progname) {
    fprintf(stderr, "Usage: %s 0123456SsQqAaBbCcUu\n", progname);
}

void print_usage(const char *progname) {
    write_usage(progname);
    exit(1);
}

int build_client_request(const char *progname, int argc, char **argv, control_request *request) {
    memset(request, 0, sizeof *request);
    request->magic = CONTROL_MAGIC;

    int used = -1;   // write position in data; -1 until the first -e
    int option;
    // 0 rather than 1: the C library then also forgets a position inside an
    // option cluster of an earlier parse.
    optind = 0;
    while ((option = getopt(argc, argv, "t:e:")) != -1) {
        switch (option) {
        case 't': {
            // Read wide and bounded, so that no value past the range of
            // int comes back as some small delay.
            kill_delay = bounded_kill_delay(strtoll(optarg, nullptr, 10));
            break;
        }
        case 'e': {
            int at = used < 0 ? 0 : used;
            size_t length = strlen(optarg);
            // The string, its NUL and the NUL that ends the list must fit.
            if ((size_t)at + length + 2 > (size_t)CONTROL_DATA_SIZE) {
                fprintf(stderr, "%s: -e option data too large\n", progname);
                return 1;
            }
            memcpy(request->data + at, optarg, length);
            request->data[at + length] = '\0';
            used = at + (int)length + 1;
            break;
        }
        default:
            write_usage(progname);
            return 1;
        }
    }

    if (used >= 0) {
        request->data[used] = '\0';
        if (optind != argc) {
            write_usage(progname);
            return 1;
        }
        request->opcode = REQ_SET_ENV;
        return 0;
    }

    if (argc - optind != 1 || strlen(argv[optind]) != 1 || !strchr(CLIENT_LEVELS, argv[optind][0])) {
        write_usage(progname);
        return 1;
    }
    request->opcode = REQ_SET_LEVEL;
    request->level = (signed char)argv[optind][0];
    request->delay = kill_delay;
    return 0;
}

int run_client(const char *progname, int argc, char **argv) {
    control_request request;
    if (build_client_request(progname, argc, argv, &request) != 0) exit(1);
    return send_request(progname, &request);
}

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
    double deadline = seconds_now() + CLIENT_TIMEOUT_SECONDS;
    int failure;
    for (;;) {
        failure = try_send(wire);
        if (failure == 0) return 0;
        if ((failure != ENXIO && failure != EAGAIN && failure != EINTR) || seconds_now() >= deadline) break;
        struct timespec pause = {0, CLIENT_RETRY_NANOSECONDS};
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
