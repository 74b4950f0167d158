// The tagged line stream that carries the supervisor's state across a
// re-exec: the writer runs in a short-lived child of the old image, the
// reader in the new image while the writer is still producing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/helpers.h"
#include "base/state.h"
#include "handover/handover.h"
#include "system/system.h"
#include "table/table.h"

const name_code state_tags[] = {
    {"VER", TAG_VER},
    {"END", TAG_END},
    {"REC", TAG_REC},
    {"EOR", TAG_EOR},
    {"LEV", TAG_LEV},
    {"FL ", TAG_FL},
    {"AC ", TAG_AC},
    {"CMD", TAG_CMD},
    {"PID", TAG_PID},
    {"EXS", TAG_EXS},
    {"-RL", TAG_RL},
    {"-TL", TAG_TL},
    {"-PL", TAG_PL},
    {"-SI", TAG_SI},
    {"-WR", TAG_WR},
    {"-WU", TAG_WU},
    {"-ST", TAG_ST},
    {"-DB", TAG_DB},
    {nullptr, 0},
};

// The flags that still mean something in the new image. Failing marks and
// the respawn window start again there, and an exit that was reaped has
// already been accounted before the hand-over.
const name_code flag_names[] = {
    {"RU", ENTRY_RUNNING},
    {"DE", ENTRY_DEMAND},
    {"XD", ENTRY_DONE},
    {"WT", ENTRY_WAITING},
    {nullptr, 0},
};

constexpr int NAME_SIZE = 32;      // a flag name or an action keyword
constexpr int VERSION_SIZE = 256;

// ---- Writer -------------------------------------------------------------------------------

void write_state(int fd) {
    FILE *out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    fprintf(out, "VER%s\n", STATE_IDENT);
    fprintf(out, "-RL%c\n", run_level);
    fprintf(out, "-TL%c\n", this_level);
    fprintf(out, "-PL%c\n", prev_level);
    fprintf(out, "-SI%u\n", (unsigned)load_pending_signals());
    fprintf(out, "-WR%d\n", wtmp_boot_written);
    fprintf(out, "-WU%d\n", utmp_boot_written);
    fprintf(out, "-ST%d\n", kill_delay);
    fprintf(out, "-DB%d\n", boot_done);
    for (const service_entry *e = entry_list; e; e = e->next) {
        fprintf(out, "REC%s\n", e->id);
        fprintf(out, "LEV%s\n", e->levels);
        for (const name_code *flag = flag_names; flag->name; flag++)
            if (entry_flags(e) & (uint32_t)flag->code) fprintf(out, "FL %s\n", flag->name);
        fprintf(out, "PID%d\n", (int)e->pid);
        fprintf(out, "EXS%u\n", (unsigned)entry_exit_status(e));
        // An action without a keyword is left out; the reader then keeps 0.
        if (const char *keyword = action_keyword(e->action)) fprintf(out, "AC %s\n", keyword);
        fprintf(out, "CMD%s\n", e->command);
        fprintf(out, "EOR\n");
    }
    fprintf(out, "END\n");
    // A failed write shows up at the reader as a stream without "END".
    fclose(out);
}

// ---- Reading steps ---------------------------------------------------------------------------

int read_state_tag(FILE *in) {
    char tag[4];
    for (int i = 0; i < 3; i++) {
        int c = fgetc(in);
        if (c == EOF) return TAG_END_OF_INPUT;
        tag[i] = (char)c;
    }
    tag[3] = '\0';
    for (const name_code *row = state_tags; row->name; row++)
        if (memcmp(row->name, tag, 3) == 0) return row->code;
    return TAG_UNKNOWN;
}

int read_state_value(FILE *in, char *buffer, int size) {
    int stored = 0;
    int fitted = 1;
    for (;;) {
        int c = fgetc(in);
        if (c == EOF) {
            fitted = 0;
            break;
        }
        if (c == '\n') break;
        if (stored < size - 1)
            buffer[stored++] = (char)c;
        else
            fitted = 0;
    }
    if (size > 0) buffer[stored] = '\0';
    return fitted;
}

int skip_state_line(FILE *in) {
    for (;;) {
        int c = fgetc(in);
        if (c == EOF) return 0;
        if (c == '\n') return 1;
    }
}

// ---- Reader -------------------------------------------------------------------------------------

// A number read as "%d" or "%u" that does not fit in 32 bits wraps with a
// 64-bit C library and saturates with a 32-bit one. Both are read wide here
// and saturate as on 32-bit x86, so a stream means the same to either build.
// Each returns 1 and stores the value when a number was read, 0 otherwise.
static int scan_int(FILE *in, int *value) {
    long long wide;
    if (fscanf(in, "%lld\n", &wide) != 1) return 0;
    *value = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : (int)wide;
    return 1;
}

// The digits of an unsigned value, saturated at the largest one.
static int scan_unsigned(FILE *in, unsigned *value) {
    long long wide;
    if (fscanf(in, "%lld\n", &wide) != 1) return 0;
    *value = wide > (long long)UINT_MAX || wide < 0 ? UINT_MAX : (unsigned)wide;
    return 1;
}

static int is_global_tag(int tag) { return tag <= TAG_RL && tag >= TAG_DB; }

// An unsigned value must start with a digit: the C library's conversion
// takes "-1" as the largest value and skips blanks and line ends. A refused
// value's line is skipped. Returns 1 with `value` set, else 0.
static int read_unsigned(FILE *in, unsigned *value) {
    int c = fgetc(in);
    if (c == EOF) return 0;
    ungetc(c, in);
    if (c < '0' || c > '9') {
        if (c == '-' || c == '+') skip_state_line(in);
        return 0;
    }
    return scan_unsigned(in, value);
}

int pid_is_own_child(int pid) {
    if (pid <= 1) return 0;
    siginfo_t info;
    memset(&info, 0, sizeof info);
    // WNOWAIT leaves an ended child to the SIGCHLD handler, WNOHANG keeps a
    // running one from blocking the test.
    return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT | WNOHANG) == 0 || errno != ECHILD;
}

// A running mark whose pid is no child of ours would never see its end, so
// no level change could finish; a waiting mark without a running process
// would end every start pass at this entry.
static void settle_record(service_entry *entry) {
    if ((entry->flags & ENTRY_RUNNING) && !pid_is_own_child(entry->pid)) entry->flags &= ~(uint32_t)ENTRY_RUNNING;
    if (!(entry->flags & ENTRY_RUNNING)) entry->flags &= ~(uint32_t)ENTRY_WAITING;
}

// A number that does not parse leaves its target alone; its characters are
// then taken as the next tag.
static void read_global(FILE *in, int tag) {
    int number = 0;
    unsigned unsigned_number = 0;
    long long wide_number = 0;
    switch (tag) {
    case TAG_RL:
        if (fscanf(in, "%c\n", &run_level) != 1) return;
        break;
    case TAG_TL:
        if (fscanf(in, "%c\n", &this_level) != 1) return;
        break;
    case TAG_PL:
        if (fscanf(in, "%c\n", &prev_level) != 1) return;
        break;
    case TAG_SI:
        if (read_unsigned(in, &unsigned_number)) store_pending_signals(unsigned_number & RESTORABLE_SIGNALS);
        break;
    case TAG_WR:
        if (scan_int(in, &number)) wtmp_boot_written = number;
        break;
    case TAG_WU:
        if (scan_int(in, &number)) utmp_boot_written = number;
        break;
    case TAG_ST:
        // Read wide, so that a value past the range of int is bounded too.
        if (fscanf(in, "%lld\n", &wide_number) == 1) kill_delay = bounded_kill_delay(wide_number);
        break;
    case TAG_DB:
        if (scan_int(in, &number)) boot_done = number;
        break;
    default:
        break;
    }
}

static int flag_bit(const char *name) {
    for (const name_code *row = flag_names; row->name; row++)
        if (strcmp(row->name, name) == 0) return row->code;
    return 0;
}

// Reads the lines of one record after its "REC" tag. Returns the finished
// entry at "EOR", or null (the entry released) when the stream breaks off
// or a tag stands where a record cannot hold it.
static service_entry *read_record(FILE *in) {
    service_entry *entry = static_cast<service_entry *>(alloc_or_wait(sizeof(service_entry)));
    read_state_value(in, entry->id, sizeof entry->id);
    char name[NAME_SIZE];
    for (;;) {
        int tag = read_state_tag(in);
        int number = 0;
        unsigned unsigned_number = 0;
        switch (tag) {
        case TAG_LEV:
            read_state_value(in, entry->levels, sizeof entry->levels);
            break;
        case TAG_CMD:
            read_state_value(in, entry->command, sizeof entry->command);
            break;
        case TAG_FL:
            read_state_value(in, name, sizeof name);
            entry->flags |= (uint32_t)flag_bit(name);
            break;
        case TAG_AC: {
            read_state_value(in, name, sizeof name);
            int code = action_code(name, 0);
            entry->action = code ? code : ACT_OFF;
            break;
        }
        case TAG_PID:
            if (scan_int(in, &number)) entry->pid = number;
            break;
        case TAG_EXS:
            if (read_unsigned(in, &unsigned_number)) entry->exit_status = (int32_t)unsigned_number;
            break;
        case TAG_UNKNOWN:
            skip_state_line(in);
            break;
        case TAG_EOR:
            skip_state_line(in);
            settle_record(entry);
            return entry;
        default:
            free(entry);
            return nullptr;
        }
    }
}

// The stream is read through a source that ends it early, as at end of
// input, once STATE_READ_SECONDS have passed or STATE_READ_BYTES came: a
// writer that never ends, or a stream without end, must not keep the new
// image from supervising.
enum { STREAM_WITHIN_BOUNDS, STREAM_TOO_SLOW, STREAM_TOO_LONG };

struct bounded_source {
    int fd;
    size_t taken;
    struct timespec deadline;
    int exceeded;
};

static long milliseconds_until(const struct timespec *deadline) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline->tv_sec - now.tv_sec) * 1000 + (deadline->tv_nsec - now.tv_nsec) / 1000000;
}

static ssize_t bounded_read(void *cookie, char *buffer, size_t size) {
    bounded_source *source = static_cast<bounded_source *>(cookie);
    if (source->exceeded) return 0;
    if (source->taken >= STATE_READ_BYTES) {
        source->exceeded = STREAM_TOO_LONG;
        return 0;
    }
    if (size > STATE_READ_BYTES - source->taken) size = STATE_READ_BYTES - source->taken;
    for (;;) {
        long left = milliseconds_until(&source->deadline);
        struct pollfd ready = {source->fd, POLLIN, 0};
        int polled = left > 0 ? poll(&ready, 1, (int)left) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled == 0) {
            source->exceeded = STREAM_TOO_SLOW;
            return 0;
        }
        ssize_t got = read(source->fd, buffer, size);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) source->taken += (size_t)got;
        return got;
    }
}

static int bounded_close(void *cookie) {
    return close(static_cast<bounded_source *>(cookie)->fd);
}

// Two records of one id would run two processes for one entry, and any
// later re-read would match only the first; the loader keeps the first
// too. "~~" may repeat, as in the table.
static int already_restored(const id_index *restored, const service_entry *entry) {
    return strcmp(entry->id, "~~") != 0 && id_index_find(restored, entry->id);
}

int read_state(int fd) {
    bounded_source source;
    source.fd = fd;
    source.taken = 0;
    source.exceeded = STREAM_WITHIN_BOUNDS;
    clock_gettime(CLOCK_MONOTONIC, &source.deadline);
    source.deadline.tv_sec += STATE_READ_SECONDS;
    cookie_io_functions_t functions = {bounded_read, nullptr, nullptr, bounded_close};
    FILE *in = fopencookie(&source, "r", functions);
    if (!in) {
        close(fd);
        return -1;
    }
    char version[VERSION_SIZE];
    if (read_state_tag(in) != TAG_VER) {
        fclose(in);
        return -1;
    }
    // Any version is welcome as long as its tags are understood.
    read_state_value(in, version, sizeof version);

    // Each record is appended behind the ones read before, so the new list
    // keeps the old image's order.
    service_entry **insert = &entry_list;
    id_index restored;
    id_index_open(&restored, 64);
    int result = -1;
    for (;;) {
        int tag = read_state_tag(in);
        if (is_global_tag(tag)) {
            read_global(in, tag);
        } else if (tag == TAG_UNKNOWN) {
            skip_state_line(in);
        } else if (tag == TAG_REC) {
            service_entry *entry = read_record(in);
            if (!entry) break;
            if (already_restored(&restored, entry)) {
                char shown[SHOWN_ID_SIZE];
                log_event(LOG_TO_SYSLOG, "state record of id \"%s\" repeated: dropped", shown_id(entry->id, shown));
                free(entry);
                continue;
            }
            id_index_add(&restored, entry);
            *insert = entry;
            insert = &entry->next;
        } else if (tag == TAG_END) {
            skip_state_line(in);
            result = 0;
            break;
        } else {
            break;
        }
    }
    *insert = nullptr;
    id_index_close(&restored);
    fclose(in);
    if (source.exceeded) {
        // Part of a stream is not the old image's state: the new image goes
        // on as after a stream that restored nothing, and reads the table.
        if (source.exceeded == STREAM_TOO_SLOW)
            log_event(LOG_TO_SYSLOG, "state stream not ended within %d seconds: dropped", STATE_READ_SECONDS);
        else
            log_event(LOG_TO_SYSLOG, "state stream longer than %d MiB: dropped", (int)(STATE_READ_BYTES >> 20));
        free_entries(&entry_list);
        return -1;
    }
    return result;
}
