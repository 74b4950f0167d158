// Feeds arbitrary tables to the inittab loader. The loader reads its fixed
// path, so the fuzzer runs in a private mount namespace with its own /etc
// (and a private /dev, so that messages go nowhere).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "table/table.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0 || mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        perror("private /etc and /dev (run as root)");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = open("/etc/inittab", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    run_level = '#';
    load_table();
    int single_user = 0;
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!memchr(e->id, 0, 5) || !memchr(e->levels, 0, sizeof e->levels) || !memchr(e->command, 0, sizeof e->command))
            abort();
        if (e->action < ACT_RESPAWN || e->action > ACT_KBREQUEST) abort();
        if (e->replacement || (e->flags & ~static_cast<uint32_t>(ENTRY_DONE))) abort();
        if (strchr(e->levels, 'S') && !is_power_action(e->action)) single_user = 1;
    }
    // Whatever the table says, a single-user entry exists.
    if (!single_user) abort();
    // Loaded against an empty list; the next run starts empty again.
    service_entry *e = entry_list;
    while (e) {
        service_entry *next = e->next;
        free(e);
        e = next;
    }
    entry_list = nullptr;
    return 0;
}
