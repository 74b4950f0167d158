// The table loader over a whole file's text, as a broken or hostile
// /etc/inittab might hold it. The text is loaded twice: against an empty
// list, then against the list the first load made, so the carrying over of
// unchanged entries runs too.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "fuzz/fuzz_world.h"
#include "table/table.h"

static void check_list() {
    int single_user = 0;
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!memchr(e->id, 0, 5) || !memchr(e->levels, 0, sizeof e->levels) || !memchr(e->command, 0, sizeof e->command))
            abort();
        if (e->action < ACT_RESPAWN || e->action > ACT_KBREQUEST) abort();
        if (e->replacement || (e->flags & ~static_cast<uint32_t>(ENTRY_DONE))) abort();
        if (e->pid != 0) abort();
        if (level_listed(e->levels, 'S') && !is_power_action(e->action)) single_user = 1;
    }
    // Whatever the table says, a single-user entry exists.
    if (!single_user) abort();
    if (staged_list) abort();
}

int fuzz_table_loader(const uint8_t *data, size_t size) {
    int fd = open("/etc/inittab", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    run_level = '#';
    load_table();
    check_list();
    load_table();
    check_list();
    free_entries(&entry_list);
    return 0;
}

#ifdef VELMORA_FUZZ_MAIN
FUZZ_MAIN_IN_PRIVATE_WORLD(fuzz_table_loader)
#endif
