// The channel server's handling of what reads of /dev/initctl return, as
// any local program writing to the FIFO might fill them: the input is cut
// into reads of at most one record each, which go in turn through the
// server's own record check and opcodes (level changes with their table
// re-read, power events, variables, the console path). A re-exec request
// finds no program to execute and stays in this image.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "control/control.h"
#include "fuzz/fuzz_world.h"
#include "table/table.h"

constexpr char CHANNEL_TABLE[] =
    "si::sysinit:/bin/true\n"
    "id:3:initdefault:\n"
    "s1:S:wait:/bin/sh\n"
    "r3:23:respawn:/bin/sleep 100\n"
    "od:A:ondemand:/bin/true\n"
    "pf::powerfail:/bin/true\n"
    "po::powerokwait:/bin/true\n"
    "pn::powerfailnow:/bin/true\n";

static char missing_program[] = "/nonexistent/velmora-init";
constexpr char ACCEPTED_LEVELS[] = "S0123456789";

static void reset_state() {
    free_entries(&entry_list);
    reset_process_state();
    run_level = '3';
    kill_delay = 0;
    exec_path = missing_program;
}

static void check_state() {
    int used = 0;
    for (char *slot : extra_env) {
        if (!slot) continue;
        used++;
        if (strncmp(slot, "INIT_", 5) != 0 || !strchr(slot, '=')) abort();
        if (strlen(slot) >= CONTROL_DATA_SIZE) abort();
    }
    if (used > EXTRA_ENV_SLOTS) abort();
    // The override never runs past its place in the record.
    if (console_override && strlen(console_override) >= CONTROL_REQUEST_SIZE - 256) abort();
    if (!strchr(ACCEPTED_LEVELS, run_level) || run_level == 0) abort();
    for (service_entry *e = entry_list; e; e = e->next)
        if (e->replacement || e->pid != 0) abort();
}

int fuzz_channel_read(const uint8_t *data, size_t size) {
    static int table_written = 0;
    if (!table_written) {
        int fd = open("/etc/inittab", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ssize_t written = write(fd, CHANNEL_TABLE, sizeof CHANNEL_TABLE - 1);
            (void)written;
            close(fd);
        }
        table_written = 1;
    }
    reset_state();
    load_table();
    size_t at = 0;
    do {
        size_t got = size - at < (size_t)CONTROL_REQUEST_SIZE ? size - at : (size_t)CONTROL_REQUEST_SIZE;
        handle_control_read(data + at, (int)got);
        // The writer of a re-exec that did not take place, once it has
        // ended. Not a blocking wait for any child: the fuzzer's own
        // helpers (its symbolizer) are children too and never end.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        check_state();
        at += got;
    } while (at < size);
    if (control_fd >= 0) close(control_fd);
    control_fd = -1;
    reset_state();
    return 0;
}

#ifdef VELMORA_FUZZ_MAIN
FUZZ_MAIN_IN_PRIVATE_WORLD(fuzz_channel_read)
#endif
