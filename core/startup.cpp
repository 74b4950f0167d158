// Program entry: the role choice, the fresh start and the reload after a
// re-exec, the kernel command line, the security policy load.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <selinux/selinux.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/helpers.h"
#include "control/control.h"
#include "core/core.h"
#include "handover/handover.h"
#include "protocol/program.h"
#include "table/table.h"

int wants_supervisor_role(int argc, char **argv, int pid) {
    // Under the name telinit the program is the administrator's client and
    // nothing else: a table entry or script that runs it must never start a
    // second supervisor, whatever its arguments or its parent.
    if (argc > 0 && argv[0]) {
        if (strcmp(program_name(argv[0]), "telinit") == 0) return 0;
    }
    if (argc > 1 && argv[1] && (strcmp(argv[1], "-i") == 0 || strcmp(argv[1], "--init") == 0))
        return 1;
    return pid == 1;
}

int scan_command_line(int argc, char **argv) {
    int capacity = (int)strlen(argv[0]) + 1;
    for (int i = 1; i < argc; i++) {
        const char *word = argv[i];
        capacity += (int)strlen(word) + 1;
        if (strcmp(word, "single") == 0 || strcmp(word, "-s") == 0) {
            cmdline_level = 'S';
        } else if (strcmp(word, "-a") == 0 || strcmp(word, "auto") == 0) {
            putenv(const_cast<char *>("AUTOBOOT=YES"));
        } else if (strcmp(word, "-b") == 0 || strcmp(word, "emergency") == 0) {
            emergency_requested = 1;
        } else if (strcmp(word, "-z") == 0) {
            // The word after -z only pads the argument text for the title.
            if (i + 1 < argc) {
                i++;
                capacity += (int)strlen(argv[i]) + 1;
            }
        } else if (strcmp(word, "quiet") == 0) {
            quiet_boot = 1;
        } else if (word[0] && !word[1] && strchr("0123456789sS", word[0])) {
            cmdline_level = word[0];
        }
        if (cmdline_level == 's') cmdline_level = 'S';
    }
    return capacity;
}

// Lets the library load the policy once; after a successful load the
// program starts over so that it runs in its new security context.
static void load_security_policy(char **argv) {
    if (getenv("SELINUX_INIT")) return;
    putenv(const_cast<char *>("SELINUX_INIT=YES"));
    int enforce = 0;
    if (selinux_init_load_policy(&enforce) == 0) {
        execv(exec_path, argv);
        return;
    }
    if (enforce > 0) {
        fputs("Unable to load SELinux Policy. Machine is in enforcing mode. Halting now.\n", stdout);
        fflush(stdout);
        exit(1);
    }
}

int init_main(int argc, char **argv) {
    const char *progname = argv[0] ? program_name(argv[0]) : "init";
    umask(022);
    if (!is_superuser()) {
        fprintf(stderr, NOT_SUPERUSER_FORMAT, progname);
        return 1;
    }
    if (!wants_supervisor_role(argc, argv, getpid())) return run_client(progname, argc, argv);

    hold_null_on_standard_descriptors(0);
    if (state_pipe_ready(STATE_FD)) {
        // A stream that failed before its first record leaves no entry to
        // supervise; the boot sequence then reads the table.
        if (read_state(STATE_FD) != 0 && !entry_list) state_lost = 1;
        exec_path = dup_string(argv[0]);
        title_capacity = 0;
        for (int i = 0; i < argc; i++) title_capacity += (int)strlen(argv[i]) + 1;
        title_buffer = argv[0];
        reload_mode = 1;
        set_title("init [%c]", run_level);
        run_supervisor();
    }

    // Whatever a fresh boot finds on the state pipe's descriptor is not
    // ours, and children must not inherit it.
    close(STATE_FD);
    title_capacity = scan_command_line(argc, argv);
    load_security_policy(argv);
    title_buffer = argv[0];
    if (argc > 1) argv[1] = nullptr;
    set_title("init boot");
    run_supervisor();
}
