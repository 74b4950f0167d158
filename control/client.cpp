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
