// log_event: the one way the supervisor reports anything.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <syslog.h>

#include "system/system.h"

void (*log_event_hook)(int destination, const char *message) = nullptr;

void log_event(int destination, const char *format, ...) {
    char message[256];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (log_event_hook) {
        log_event_hook(destination, message);
        return;
    }

    if (destination & LOG_TO_SYSLOG) {
        // The crash handler logs too; no handler may run inside the C
        // library's syslog state.
        sigset_t all, old;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &old);
        openlog("init", 0, LOG_DAEMON);
        syslog(LOG_INFO, "%s", message);
        closelog();
        sigprocmask(SIG_SETMASK, &old, nullptr);
    }
    if (destination & LOG_TO_CONSOLE) {
        console_write("\rINIT: ");
        console_write(message);
        console_write("\r\n");
    }
}
