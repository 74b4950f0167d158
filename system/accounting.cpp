// The login accounting writers: the utmp file holds the current slots, the
// wtmp file the history. Each file is owed the boot record until it has
// received one, so a file that was unreachable at boot gets it ahead of the
// first record that does reach it; the records of the sysinit stage that
// wtmp could not take are held likewise.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include "base/files.h"
#include "base/state.h"
#include "protocol/accounting.h"
#include "system/system.h"

constexpr const char *UTMP_PATH = ACCOUNT_UTMP_PATH;
constexpr const char *WTMP_PATH = ACCOUNT_WTMP_PATH;

constexpr char BOOT_USER[] = "reboot";
constexpr const char *BOOT_ID = ACCOUNT_SYSTEM_ID;
constexpr const char *BOOT_LINE = ACCOUNT_SYSTEM_LINE;

// When the boot was recorded: a boot record that reaches a file late
// still tells when the machine booted. Zero until a boot is recorded (an
// image started by a re-exec does not know it and stamps the time of the
// write).
static struct timeval boot_stamp = {0, 0};

static void stamp_now(struct utmp *record) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    record->ut_tv.tv_sec = now.tv_sec;
    record->ut_tv.tv_usec = now.tv_usec;
}

static void stamp_record(struct utmp *record, int type) {
    if (type != BOOT_TIME) {
        stamp_now(record);
        return;
    }
    if (boot_stamp.tv_sec == 0 && boot_stamp.tv_usec == 0) gettimeofday(&boot_stamp, nullptr);
    record->ut_tv.tv_sec = boot_stamp.tv_sec;
    record->ut_tv.tv_usec = boot_stamp.tv_usec;
}

// Size of the open file, -1 when unknown.
static off_t file_size(int fd) {
    struct stat status;
    return fstat(fd, &status) == 0 ? status.st_size : -1;
}

static_assert(ACCOUNT_LINE_SIZE == sizeof(((struct utmp *)nullptr)->ut_line), "the line field of utmp");

// The C library opens the accounting files itself, blocking and without
// O_NOCTTY; it is left the path only when this probe found a regular file.
static int is_regular_file(const char *path, int flags) {
    int fd = open_regular_file(path, flags);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

void utmp_write(const char *user, const char *id, int pid, int type, const char *line,
                char (*found_line)[ACCOUNT_LINE_SIZE + 1]) {
    // The C library's utmp functions work on this same path; without the
    // file there is nothing to keep current, and the boot record stays owed.
    if (!is_regular_file(UTMP_PATH, O_RDWR)) return;

    if (type != BOOT_TIME && utmp_boot_written == 0)
        utmp_write(BOOT_USER, BOOT_ID, 0, BOOT_TIME, BOOT_LINE, nullptr);

    struct utmp record;
    memset(&record, 0, sizeof record);
    record.ut_type = (short)type;
    record.ut_pid = pid;
    strncpy(record.ut_id, id, sizeof record.ut_id);
    stamp_record(&record, type);
    strncpy(record.ut_user, user, sizeof record.ut_user);
    if (line) strncpy(record.ut_line, line, sizeof record.ut_line);

    if (type == DEAD_PROCESS) {
        // A process end carries the terminal line it was registered under.
        struct utmp key = record;
        setutent();
        struct utmp *slot = getutid(&key);
        if (slot) {
            memcpy(record.ut_line, slot->ut_line, sizeof record.ut_line);
            if (found_line) memcpy(*found_line, slot->ut_line, sizeof record.ut_line);
        }
    }

    setutent();
    // The boot record is owed until a write of it has succeeded.
    if (pututline(&record) && type == BOOT_TIME) utmp_boot_written++;
    endutent();
}

// The records of the sysinit stage that could not reach wtmp, in order and
// with their own times: the kernel mounts the root read-only, and the
// stage's own entries make it writable. They go in ahead of the first
// record that reaches the file, and with it ahead of the boot record, as
// they would have without the wait. Past the room, records are lost as
// before.
constexpr int HELD_RECORDS = 64;
static struct utmp held_records[HELD_RECORDS];
static int held_count = 0;

static void hold_record(const struct utmp *record) {
    if (held_count < HELD_RECORDS) held_records[held_count++] = *record;
}

static void append_held_records() {
    for (int i = 0; i < held_count; i++) updwtmp(WTMP_PATH, &held_records[i]);
    held_count = 0;
}

void wtmp_write(const char *user, const char *id, int pid, int type, const char *line) {
    struct utmp record;
    memset(&record, 0, sizeof record);
    stamp_record(&record, type);
    record.ut_pid = pid;
    record.ut_type = (short)type;
    strncpy(record.ut_user, user, sizeof record.ut_user);
    strncpy(record.ut_id, id, sizeof record.ut_id);
    strncpy(record.ut_line, line, sizeof record.ut_line);

    struct utsname system_name;
    if (uname(&system_name) == 0)
        strncpy(record.ut_host, system_name.release, sizeof record.ut_host);

    // The history file is the administrator's to create; appending to it
    // only when it already exists keeps the supervisor from creating it.
    int probe = open_regular_file(WTMP_PATH, O_WRONLY | O_APPEND);
    if (probe < 0) {
        if (run_level == '#' && (type == INIT_PROCESS || type == DEAD_PROCESS)) hold_record(&record);
        return;
    }

    append_held_records();
    if (type != BOOT_TIME && wtmp_boot_written == 0) wtmp_write(BOOT_USER, BOOT_ID, 0, BOOT_TIME, BOOT_LINE);

    // updwtmp reports nothing; a write that failed has been cut off again,
    // so the file has grown by one record only when the record went in.
    off_t size_before = file_size(probe);
    updwtmp(WTMP_PATH, &record);
    if (type == BOOT_TIME && size_before >= 0 && file_size(probe) >= size_before + (off_t)sizeof record)
        wtmp_boot_written++;
    close(probe);
}

void utmp_wtmp_write(const char *user, const char *id, int pid, int type, const char *line) {
    if (!user) return;
    if (type == BOOT_TIME) gettimeofday(&boot_stamp, nullptr);
    // One byte more than a line field, so a line that fills the field is
    // still a terminated string here.
    char found_line[ACCOUNT_LINE_SIZE + 1];
    memset(found_line, 0, sizeof found_line);
    utmp_write(user, id, pid, type, line, &found_line);
    if (!line || !line[0]) line = found_line;
    wtmp_write(user, id, pid, type, line);
}
