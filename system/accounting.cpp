// The login accounting writers: the utmp file holds the current slots, the
// wtmp file the history. Each file is owed the boot record until it has
// received one, so a file that was unreachable at boot gets it ahead of the
// first record that does reach it.
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include "system/system.h"
#include "table/table.h"

static const char UTMP_PATH[] = "/var/run/utmp";
static const char WTMP_PATH[] = "/var/log/wtmp";

static const char BOOT_USER[] = "reboot";
static const char BOOT_ID[] = "~~";
static const char BOOT_LINE[] = "~";

static void stamp_now(struct utmp *record) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    record->ut_tv.tv_sec = now.tv_sec;
    record->ut_tv.tv_usec = now.tv_usec;
}

// Whether `path` opens with `flags` and is a regular file. The C library
// opens the accounting files itself, blocking and without O_NOCTTY: a FIFO
// at the path would hold pid 1 in that open or its reads, and a terminal
// could become its controlling terminal. This probe opens neither way.
static int is_regular_file(const char *path, int flags) {
    int fd = open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat status;
    int regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    close(fd);
    return regular;
}

void utmp_write(const char *user, const char *id, int pid, int type, const char *line,
                char *found_line) {
    // The C library's utmp functions work on this same path; without the
    // file there is nothing to keep current, and the boot record stays owed.
    if (!is_regular_file(UTMP_PATH, O_RDWR)) return;

    if (type == BOOT_TIME) {
        utmp_boot_written++;
    } else if (utmp_boot_written == 0) {
        utmp_write(BOOT_USER, BOOT_ID, 0, BOOT_TIME, BOOT_LINE, nullptr);
    }

    struct utmp record;
    memset(&record, 0, sizeof record);
    record.ut_type = (short)type;
    record.ut_pid = pid;
    strncpy(record.ut_id, id, sizeof record.ut_id);
    stamp_now(&record);
    strncpy(record.ut_user, user, sizeof record.ut_user);
    if (line) strncpy(record.ut_line, line, sizeof record.ut_line);

    if (type == DEAD_PROCESS) {
        // A process end carries the terminal line it was registered under.
        struct utmp key = record;
        setutent();
        struct utmp *slot = getutid(&key);
        if (slot) {
            memcpy(record.ut_line, slot->ut_line, sizeof record.ut_line);
            if (found_line) memcpy(found_line, slot->ut_line, sizeof record.ut_line);
        }
    }

    setutent();
    pututline(&record);
    endutent();
}

void wtmp_write(const char *user, const char *id, int pid, int type, const char *line) {
    // The history file is the administrator's to create; appending to it
    // only when it already exists keeps the supervisor from creating it.
    if (!is_regular_file(WTMP_PATH, O_WRONLY | O_APPEND)) return;

    if (type == BOOT_TIME) {
        wtmp_boot_written++;
    } else if (wtmp_boot_written == 0) {
        wtmp_write(BOOT_USER, BOOT_ID, 0, BOOT_TIME, BOOT_LINE);
    }

    struct utmp record;
    memset(&record, 0, sizeof record);
    stamp_now(&record);
    record.ut_pid = pid;
    record.ut_type = (short)type;
    strncpy(record.ut_user, user, sizeof record.ut_user);
    strncpy(record.ut_id, id, sizeof record.ut_id);
    strncpy(record.ut_line, line, sizeof record.ut_line);

    struct utsname system_name;
    if (uname(&system_name) == 0)
        strncpy(record.ut_host, system_name.release, sizeof record.ut_host);

    updwtmp(WTMP_PATH, &record);
}

void utmp_wtmp_write(const char *user, const char *id, int pid, int type, const char *line) {
    if (!user) return;
    // One byte more than a line field, so a line that fills the field is
    // still a terminated string here.
    char found_line[UT_LINESIZE + 1];
    memset(found_line, 0, sizeof found_line);
    utmp_write(user, id, pid, type, line, found_line);
    if (!line || !line[0]) line = found_line;
    wtmp_write(user, id, pid, type, line);
}
