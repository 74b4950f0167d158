// The tagged line stream that carries the supervisor's state across a
// re-exec: the writer runs in a short-lived child of the old image, the
// reader in the new image while the writer is still producing.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "base/helpers.h"
#include "base/state.h"
#include "handover/handover.h"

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

static int is_global_tag(int tag) { return tag <= TAG_RL && tag >= TAG_DB; }

// A number that does not parse leaves its target alone; its characters are
// then taken as the next tag.
static void read_global(FILE *in, int tag) {
    int number = 0;
    unsigned unsigned_number = 0;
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
        if (fscanf(in, "%u\n", &unsigned_number) == 1) store_pending_signals(unsigned_number);
        break;
    case TAG_WR:
        if (fscanf(in, "%d\n", &number) == 1) wtmp_boot_written = number;
        break;
    case TAG_WU:
        if (fscanf(in, "%d\n", &number) == 1) utmp_boot_written = number;
        break;
    case TAG_ST:
        if (fscanf(in, "%d\n", &number) == 1) kill_delay = number;
        break;
    case TAG_DB:
        if (fscanf(in, "%d\n", &number) == 1) boot_done = number;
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
            if (fscanf(in, "%d\n", &number) == 1) entry->pid = number;
            break;
        case TAG_EXS:
            if (fscanf(in, "%u\n", &unsigned_number) == 1) entry->exit_status = (int32_t)unsigned_number;
            break;
        case TAG_UNKNOWN:
            skip_state_line(in);
            break;
        case TAG_EOR:
            skip_state_line(in);
            return entry;
        default:
            free(entry);
            return nullptr;
        }
    }
}

int read_state(int fd) {
    FILE *in = fdopen(fd, "r");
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
    fclose(in);
    return result;
}
