// The one history record a command writes itself: the shutdown record of
// halt -f, halt -w and velmora-down. pid 1 writes its records through its
// own accounting writers, which also keep what a file is owed.
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utmp.h>

#include "base/files.h"
#include "protocol/accounting.h"

int append_shutdown_record() {
    struct utmp record;
    memset(&record, 0, sizeof record);
    struct timeval now;
    gettimeofday(&now, nullptr);
    record.ut_tv.tv_sec = now.tv_sec;
    record.ut_tv.tv_usec = now.tv_usec;
    record.ut_type = RUN_LVL;
    strncpy(record.ut_user, SHUTDOWN_USER, sizeof record.ut_user);
    strncpy(record.ut_id, ACCOUNT_SYSTEM_ID, sizeof record.ut_id);
    strncpy(record.ut_line, ACCOUNT_SYSTEM_LINE, sizeof record.ut_line);
    struct utsname system_name;
    if (uname(&system_name) == 0) strncpy(record.ut_host, system_name.release, sizeof record.ut_host);

    // Appending only to a file that is there keeps the command from
    // creating the history file, and from writing into a FIFO or device.
    int probe = open_regular_file(ACCOUNT_WTMP_PATH, O_WRONLY | O_APPEND);
    if (probe < 0) return -1;
    updwtmp(ACCOUNT_WTMP_PATH, &record);
    close(probe);
    return 0;
}
