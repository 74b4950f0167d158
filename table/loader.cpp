// The configuration table loader: reads /etc/inittab into a staged list,
// carries the state of entries that go on unchanged, stops the processes
// that are no longer wanted and makes the staged list live.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include "base/files.h"
#include "base/helpers.h"
#include "system/system.h"
#include "table/table.h"

constexpr char TABLE_PATH[] = "/etc/inittab";
constexpr char FALLBACK_SHELL[] = "/bin/sh";

constexpr size_t ID_LIMIT = 4;
constexpr size_t LEVELS_LIMIT = 11;
constexpr size_t ACTION_LIMIT = 32;
constexpr size_t COMMAND_LIMIT = 127;

constexpr char DEFAULT_LEVELS[] = "0123456789";
constexpr char DEFAULT_POWER_LEVELS[] = "S0123456789";

// State of one reading pass, kept together so the line handler can append.
struct table_reader {
    service_entry *last;          // last entry of the staged list
    service_entry *last_power;    // last of the power entries at its head
    const char *path;             // the file named in the messages
    id_index staged;              // the staged entries by id
    id_index live;                // the live entries by id, first of each
};

// strsep on a single delimiter: the text up to `delimiter` (cut there) and
// *rest moved behind it; with no delimiter the whole rest and *rest null.
static char *next_field(char **rest, char delimiter) {
    char *field = *rest;
    if (!field) return nullptr;
    char *stop = strchr(field, delimiter);
    if (stop) {
        *stop = '\0';
        *rest = stop + 1;
    } else {
        *rest = nullptr;
    }
    return field;
}

static void copy_bounded(char *target, const char *text, size_t limit) {
    size_t length = strnlen(text, limit);
    memcpy(target, text, length);
    target[length] = '\0';
}

static void append_staged(table_reader *reader, service_entry *entry) {
    if (is_power_action(entry->action)) {
        // Power and ctrl-alt-del entries run ahead of everything else, in
        // table order among themselves.
        if (reader->last_power) {
            entry->next = reader->last_power->next;
            reader->last_power->next = entry;
        } else {
            entry->next = staged_list;
            staged_list = entry;
        }
        if (reader->last == reader->last_power) reader->last = entry;
        reader->last_power = entry;
        return;
    }
    if (reader->last)
        reader->last->next = entry;
    else
        staged_list = entry;
    reader->last = entry;
}

// One line (or 255-character piece) of the table; `line` is modified.
static void read_table_line(table_reader *reader, char *line, int line_number) {
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '#' || *p == '\n') return;

    char *rest = p;
    char *id = next_field(&rest, ':');
    char *levels = next_field(&rest, ':');
    char *action = next_field(&rest, ':');
    char *process = next_field(&rest, '\n');

    // Every test runs; the last that applies is the one reported.
    char problem[64];
    problem[0] = '\0';
    if (!id || !*id) snprintf(problem, sizeof problem, "missing id field");
    if (!levels) snprintf(problem, sizeof problem, "missing runlevel field");
    if (!process) snprintf(problem, sizeof problem, "missing process field");
    if (!action || !*action) snprintf(problem, sizeof problem, "missing action field");
    if (id && strlen(id) > ID_LIMIT)
        snprintf(problem, sizeof problem, "id field too long (max %d characters)", static_cast<int>(ID_LIMIT));
    if (levels && strlen(levels) > LEVELS_LIMIT)
        snprintf(problem, sizeof problem, "rlevel field too long (max 11 characters)");
    if (process && strlen(process) > COMMAND_LIMIT) snprintf(problem, sizeof problem, "process field too long");
    if (action && strlen(action) > ACTION_LIMIT) snprintf(problem, sizeof problem, "action field too long");
    if (problem[0]) {
        log_event(LOG_TO_BOTH, "%s[%d]: %s", reader->path, line_number, problem);
        return;
    }

    int code = action_code(action, 1);
    if (code == 0) {
        log_event(LOG_TO_BOTH, "%s[%d]: %s: unknown action field", reader->path, line_number, action);
        return;
    }
    if (strcmp(id, "~~") != 0 && id_index_find(&reader->staged, id)) {
        char shown[SHOWN_ID_SIZE];
        log_event(LOG_TO_BOTH, "%s[%d]: duplicate ID field \"%s\"", reader->path, line_number, shown_id(id, shown));
        return;
    }

    service_entry *entry = static_cast<service_entry *>(alloc_or_wait(sizeof(service_entry)));
    entry->action = code;
    copy_bounded(entry->id, id, ID_LIMIT);
    copy_bounded(entry->command, process, COMMAND_LIMIT);
    if (!*levels) {
        copy_bounded(entry->levels, is_power_action(code) ? DEFAULT_POWER_LEVELS : DEFAULT_LEVELS, LEVELS_LIMIT);
    } else {
        copy_bounded(entry->levels, levels, LEVELS_LIMIT);
        for (int i = 0; i < 3 && entry->levels[i]; i++)
            if (entry->levels[i] == 's') entry->levels[i] = 'S';
    }
    // The boot stages are run levels of their own, so plain level matching
    // drives them.
    if (code == ACT_SYSINIT) copy_bounded(entry->levels, "#", LEVELS_LIMIT);
    if (code == ACT_BOOT || code == ACT_BOOTWAIT) copy_bounded(entry->levels, "*", LEVELS_LIMIT);
    // Event entries wait for their event before the first start.
    entry->flags = is_event_action(code) ? static_cast<uint32_t>(ENTRY_DONE) : 0u;

    append_staged(reader, entry);
    id_index_add(&reader->staged, entry);

    service_entry *old = id_index_find(&reader->live, entry->id);
    if (old) old->replacement = entry;
}

static int has_single_user_entry() {
    for (service_entry *e = staged_list; e; e = e->next)
        if (level_listed(e->levels, 'S') && !is_power_action(e->action)) return 1;
    return 0;
}

// Opens the table for buffered reading, or null (logged) when it cannot be
// opened or is not a regular file: a FIFO or a device at the path would
// hold pid 1 in the open or in a read, so the open does not wait and the
// descriptor is made blocking again only once it is known to be a file.
// A file that is there but cannot be opened or read is reported with the
// real error.
static FILE *open_table(const char *path) {
    int not_regular;
    int fd = open_regular_file(path, O_RDONLY, 0, &not_regular);
    if (fd < 0) {
        int error = errno;
        if (not_regular) {
            log_event(LOG_TO_BOTH, "%s is not a regular file", path);
        } else if (error == ENOENT || error == ENOTDIR) {
            log_event(LOG_TO_BOTH, "No inittab file found");
        } else {
            log_event(LOG_TO_BOTH, "error reading %s: %s", path, strerror(error));
        }
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_RDONLY);
    FILE *table = fdopen(fd, "r");
    if (!table) {
        int error = errno;
        log_event(LOG_TO_BOTH, "error reading %s: %s", path, strerror(error));
        close(fd);
        return nullptr;
    }
    return table;
}

// Frees what a failed read staged and unlinks the live entries from it,
// so the live list goes on exactly as it was.
static void discard_staged_list() {
    for (service_entry *e = entry_list; e; e = e->next) e->replacement = nullptr;
    service_entry *e = staged_list;
    while (e) {
        service_entry *next = e->next;
        free(e);
        e = next;
    }
    staged_list = nullptr;
}

int read_table_file(const char *path) {
    table_reader reader = {nullptr, nullptr, path, {}, {}};
    size_t live_count = 0;
    for (service_entry *e = entry_list; e; e = e->next) live_count++;
    id_index_open(&reader.live, live_count);
    for (service_entry *e = entry_list; e; e = e->next) id_index_add(&reader.live, e);
    id_index_open(&reader.staged, 64);
    char line[256];
    int line_number = 0;
    FILE *table = open_table(path);
    // A table that is not there, or not a file, is no table without
    // entries: applying one would stop every service (a package removal
    // that takes the file away, say). With entries live they go on; at the
    // boot, with nothing live, the fallback shell is better than nothing.
    int keep_live = !table && entry_list;
    if (keep_live) log_event(LOG_TO_BOTH, "%s not read: the entries in use stay", path);
    while (table && fgets(line, sizeof line, table)) {
        line_number++;
        read_table_line(&reader, line, line_number);
    }
    if (table && ferror(table)) {
        // Lines were lost, not at an end: the table as read is not the
        // administrator's, and applying it would stop what the rest runs.
        int error = errno;
        log_event(LOG_TO_BOTH, "error reading %s: %s", path, strerror(error));
        keep_live = entry_list != nullptr;
    }
    if (keep_live) {
        if (table) fclose(table);
        id_index_close(&reader.staged);
        id_index_close(&reader.live);
        discard_staged_list();
        return TABLE_READ_FAILED;
    }
    // Without a single-user entry a switch to S would leave nobody to log in.
    int fallback_added = 0;
    if (!has_single_user_entry()) {
        snprintf(line, sizeof line, "~~:S:wait:%s -l\n", FALLBACK_SHELL);
        read_table_line(&reader, line, line_number + 1);
        fallback_added = 1;
    }
    id_index_close(&reader.staged);
    id_index_close(&reader.live);
    if (!table) return -1;
    fclose(table);
    return fallback_added;
}

// Whether the live entry's process is to be stopped under the new table
// and the current run level.
static int entry_unwanted(const service_entry *e) {
    if (!e->replacement) return 1;
    if (e->replacement->action != e->action) return 1;
    if (e->action != ACT_BOOT && !level_listed(e->levels, run_level) &&
        (run_level == 'S' || !(entry_flags(e) & ENTRY_DEMAND)))
        return 1;
    return 0;
}

// Gives the replacement the running state of its live twin. The SIGCHLD
// handler marks both twins; if it runs between reading and storing the
// flags, the stored copy lacks its exit mark, so that mark is re-applied.
static void carry_state(service_entry *e) {
    service_entry *r = e->replacement;
    r->pid = e->pid;
    entry_store_exit_status(r, entry_exit_status(e));
    entry_store_flags(r, entry_flags(e));
    if (entry_flags(e) & ENTRY_EXITED) {
        entry_store_exit_status(r, entry_exit_status(e));
        entry_set_flags(r, ENTRY_EXITED);
    }
}

// A pid of 0 or less, or 1, names no process group of the entry's own:
// kill(-0) would hit the supervisor's group and kill(-(-1)) every process.
static int pid_is_signalable(int pid) { return pid > 1; }

// One walk over the live list; returns the number of signals sent.
static int stop_walk(int signo, const char *announcement) {
    int sent = 0;
    for (service_entry *e = entry_list; e; e = e->next) {
        entry_clear_flags(e, ENTRY_KILL);
        if (!entry_unwanted(e)) {
            carry_state(e);
            continue;
        }
        entry_set_flags(e, ENTRY_KILL);
        if (!(entry_flags(e) & ENTRY_RUNNING)) {
            entry_clear_flags(e, ENTRY_KILL);
            continue;
        }
        if (!pid_is_signalable(e->pid)) continue;
        if (sent == 0) log_event(LOG_TO_CONSOLE, "%s", announcement);
        // A child that has not reached its setsid yet leads no group of
        // its own; signalled alone, it cannot outlive the change unseen.
        // Once its end was seen the pid is free for another process, so the
        // bare pid is signalled only before that. SIGCHLD is held from the
        // test to the signal: an end the handler has not collected keeps
        // its pid taken.
        sigset_t child, old;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        sigprocmask(SIG_BLOCK, &child, &old);
        if (kill(-e->pid, signo) != 0 && errno == ESRCH &&
            !(entry_flags(e) & ENTRY_EXITED))
            kill(e->pid, signo);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        sent++;
    }
    return sent;
}

static int stopped_entry_still_running() {
    for (service_entry *e = entry_list; e; e = e->next) {
        uint32_t flags = entry_flags(e);
        if ((flags & ENTRY_KILL) && (flags & ENTRY_RUNNING) && !(flags & ENTRY_EXITED) &&
            pid_is_signalable(e->pid))
            return 1;
    }
    return 0;
}

static void stop_unwanted() {
    int term_sent = stop_walk(SIGTERM, "Sending processes the TERM signal") > 0;
    int all_gone = 0;
    if (term_sent && kill_delay > 0) {
        for (int waited = 0; waited < kill_delay; waited++) {
            if (!stopped_entry_still_running()) {
                all_gone = 1;
                break;
            }
            sleep_seconds(1);
        }
    }
    if (!all_gone) {
        stop_walk(SIGKILL, "Sending processes the KILL signal");
        if (term_sent) sleep_seconds(1);
    }
}

static void drop_stopped_entries() {
    for (service_entry *e = entry_list; e; e = e->next) {
        if (!(entry_flags(e) & ENTRY_KILL)) continue;
        if (entry_flags(e) & ENTRY_EXITED) {
            entry_clear_flags(e, ENTRY_RUNNING);
            if (e->command[0] != '+') utmp_wtmp_write("", e->id, e->pid, DEAD_PROCESS, nullptr);
        } else {
            char shown[SHOWN_ID_SIZE];
            log_event(LOG_TO_CONSOLE, "Pid %d [id %s] seems to hang", e->pid, shown_id(e->id, shown));
        }
    }
}

// The handler matches reaped pids against entry_list and its replacements;
// it must not run while those are being freed.
static void install_staged_list() {
    sigset_t child, old;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &old);
    service_entry *e = entry_list;
    while (e) {
        service_entry *next = e->next;
        // The handler marks a stopped entry's twin too when its process
        // ends, but the twin never had that process: left marked, it would
        // be accounted a second time, as pid 0.
        if ((entry_flags(e) & ENTRY_KILL) && e->replacement) {
            entry_clear_flags(e->replacement, ENTRY_EXITED);
            entry_store_exit_status(e->replacement, 0);
        }
        free(e);
        e = next;
    }
    entry_list = staged_list;
    for (e = entry_list; e; e = e->next) e->replacement = nullptr;
    staged_list = nullptr;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

void load_table() {
    staged_list = nullptr;
    if (read_table_file(TABLE_PATH) == TABLE_READ_FAILED) return;
    stop_unwanted();
    drop_stopped_entries();
    install_staged_list();
    // For a moment both lists, the index and the file's buffer were held;
    // pid 1 lives as long as the machine, so the freed peak goes back to the
    // system instead of staying resident after every re-read.
    malloc_trim(0);
}
