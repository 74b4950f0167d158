// Signal dispositions.
#include <csignal>
#include <cstring>

#include "base/disposition.h"

// Unless flags holds SA_RESTART, a blocking call that the handler interrupts can fail with EINTR.
void set_disposition(int signo, void (*handler)(int), int flags) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(signo, &sa, nullptr);
}
