// Signal dispositions, the one way every program of the system installs a
// handler; nothing else of the base comes with it.
#pragma once

// Installs `handler` for `signo` with an empty mask (only the signal itself
// is held back while it runs) and `flags`; failures are ignored.
void set_disposition(int signo, void (*handler)(int), int flags);
