// The table reader: parses /etc/inittab line by line into the staged list,
// with a message for each line it refuses. It stops nothing and makes
// nothing live (that is the loader's apply phase), so the admin tool and
// the checks that share it link no signalling and no accounting.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "system/system.h"
#include "table/table.h"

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

int parse_table_line(char *line, service_entry *entry, char (&problem)[TABLE_PROBLEM_SIZE]) {
    problem[0] = '\0';
    char *p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p == '#' || *p == '\n') return 0;

    char *rest = p;
    char *id = next_field(&rest, ':');
    char *levels = next_field(&rest, ':');
    char *action = next_field(&rest, ':');
    char *process = next_field(&rest, '\n');

    // Every test runs; the last that applies is the one reported.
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
    if (problem[0]) return -1;

    int code = action_code(action, 1);
    if (code == 0) {
        snprintf(problem, sizeof problem, "%s: unknown action field", action);
        return -1;
    }

    memset(entry, 0, sizeof *entry);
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
    return 1;
}

// One line (or 255-character piece) of the table; `line` is modified. A
// refused line is logged; an accepted one is staged unless its id is.
static void read_table_line(table_reader *reader, char *line, int line_number) {
    service_entry parsed;
    char problem[TABLE_PROBLEM_SIZE];
    int parsed_as = parse_table_line(line, &parsed, problem);
    if (parsed_as == 0) return;
    if (parsed_as < 0) {
        log_event(LOG_TO_BOTH, "%s[%d]: %s", reader->path, line_number, problem);
        return;
    }
    if (strcmp(parsed.id, "~~") != 0 && id_index_find(&reader->staged, parsed.id)) {
        char shown[SHOWN_ID_SIZE];
        log_event(LOG_TO_BOTH, "%s[%d]: duplicate ID field \"%s\"", reader->path, line_number,
                  shown_id(parsed.id, shown));
        return;
    }

    service_entry *entry = static_cast<service_entry *>(alloc_or_wait(sizeof(service_entry)));
    *entry = parsed;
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
