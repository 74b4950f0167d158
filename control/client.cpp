// The client: the same program, started by the superuser as anything but
// pid 1, sends one request over /dev/initctl and exits.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "control/control.h"
#include "core/core.h"
#include "table/table.h"

static const char CLIENT_LEVELS[] = "0123456789SsQqAaBbCcUu";
constexpr int CLIENT_TIMEOUT_SECONDS = 3;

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
        case 't':
            kill_delay = (int)strtol(optarg, nullptr, 10);
            break;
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

int send_request(const char *progname, const control_request *request) {
    unsigned char wire[CONTROL_REQUEST_SIZE];
    pack_request(request, wire);

    // No SA_RESTART: the alarm must break a blocked open or write.
    set_disposition(SIGALRM, record_signal, 0);
    alarm(CLIENT_TIMEOUT_SECONDS);

    // Blocking: the open waits until the supervisor holds the FIFO open.
    int fd = open(CONTROL_PATH, O_WRONLY);
    if (fd >= 0) {
        ssize_t written = write(fd, wire, sizeof wire);
        if (written == (ssize_t)sizeof wire) {
            close(fd);
            alarm(0);
            return 0;
        }
    }
    int failure = errno;
    if (fd >= 0) close(fd);
    alarm(0);

    fprintf(stderr, "%s: ", progname);
    if (signal_is_pending(SIGALRM)) {
        fprintf(stderr, "timeout opening/writing control channel %s\n", CONTROL_PATH);
    } else {
        errno = failure;
        perror(CONTROL_PATH);
    }
    return 1;
}
