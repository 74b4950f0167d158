// The console, the one logging function and the login accounting writers.
// None of them keeps a descriptor open between calls: the console, the
// system log and the accounting files are opened and closed around each use.
#pragma once

// ---- Logging ---------------------------------------------------------------
enum {
    LOG_TO_CONSOLE = 1,
    LOG_TO_SYSLOG = 2,
    LOG_TO_BOTH = 3,
};

// Formats into a 256-byte stack buffer (cut at 255 characters) and sends the
// line to the system log (identity "init", LOG_DAEMON, LOG_INFO, all signals
// blocked around the exchange) and then to the console as "\rINIT: ", the
// message and "\r\n". Safe to call from the crash handler: no heap, no state.
void log_event(int destination, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Null in process 1. A program that shares the supervisor's code and wants
// its messages for itself (the admin tool) sets it: log_event then hands the
// formatted, cut message and the destination bits to it, and neither the
// system log nor the console is touched.
extern void (*log_event_hook)(int destination, const char *message);

// ---- Console -----------------------------------------------------------------
// Chooses console_device: console_override, else $CONSOLE, else /dev/console,
// then /dev/tty0, and /dev/null when nothing opens. An override or CONSOLE
// value that opens but is no character device is passed over, and logged
// once as "can't use %s as console: %s".
void console_select();
// Why `path` cannot be the console, or null when it can: it must open with
// O_NOCTTY|O_NONBLOCK and be a character device (a terminal, or /dev/null
// for a silent console). The text is an errno text or "not a character
// device".
const char *console_path_problem(const char *path);
// Opens console_device with `flags` | O_NOCTTY (never blocking in the open
// itself, never becoming the caller's controlling terminal); five attempts
// 100 us apart. Returns the descriptor or a negative value.
int console_open(int flags);
// Opens the console, writes `text` with one write, closes it.
void console_write(const char *text);
// Puts the console into the fixed sane terminal mode and flushes it; logs
// "can't open %s" when the console cannot be opened.
void console_reset_terminal();

// ---- Login accounting ----------------------------------------------------------
// Writes one record to /var/run/utmp, then appends it to /var/log/wtmp.
// A null `user` makes the call a no-op. An absent or empty `line` in the
// wtmp record is taken from the utmp slot of the same id. A file owed a boot
// record (utmp_boot_written / wtmp_boot_written at 0) gets it first.
void utmp_wtmp_write(const char *user, const char *id, int pid, int type, const char *line);
// The terminal-line field of a utmp record.
constexpr int ACCOUNT_LINE_SIZE = 32;
// The utmp half; `found_line`, when given, receives the line of the matching
// slot for a DEAD_PROCESS record; its byte past the field stays a NUL.
void utmp_write(const char *user, const char *id, int pid, int type, const char *line,
                char (*found_line)[ACCOUNT_LINE_SIZE + 1]);
// The wtmp half; never creates the file. A process record that cannot be
// appended during the sysinit stage (run_level '#') is held, with its time,
// up to 64 of them, and appended ahead of the next record that reaches the
// file (and of the boot record owed with it).
void wtmp_write(const char *user, const char *id, int pid, int type, const char *line);
