// The small helpers every library above the base uses: the process title,
// sleeps, the loop's waits and signal dispositions. They use nothing above
// base/ (the allocation that logs is in system/system.h).
#pragma once

#include <cstddef>

#include "base/disposition.h"   // set_disposition, for every layer above

extern char *title_buffer;      // start of the argument text
extern int title_capacity;      // bytes of argument text the title may use

// Formats the process title (cut at 255 characters) over the argument text,
// never past title_capacity; writes nothing when the capacity is 2 or less.
int set_title(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Sleeps whole seconds, resuming after interruptions.
void sleep_seconds(int seconds);

// The loop's two waits for work (the bounded sleeps inside its steps are
// named in doc/DESIGN.md). Both test pending_signals with the caught signals
// held back and then lift them and sleep in one indivisible step (pselect,
// sigsuspend), so a signal that arrives after the test still ends the wait.
// wait_for_input waits up to `seconds` for `fd` to become readable: 1
// readable, 0 time out, -1 a signal (already pending or arriving), -2 any
// other failure of the wait.
int wait_for_input(int fd, int seconds);
// Waits until a caught signal arrives (at once if one is pending).
void pause_for_signal();

