// The sleep, wait and disposition helpers that every subsystem uses.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/select.h>

#include "base/helpers.h"
#include "base/state.h"

void sleep_seconds(int seconds) {
    struct timeval tv = {seconds, 0};
    // Linux select leaves the remaining time in tv, so a retry sleeps only
    // what is left.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

// The signals whose handlers record work for the loop.
static void caught_signal_set(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGALRM);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGCHLD);
    sigaddset(set, SIGPWR);
    sigaddset(set, SIGWINCH);
    sigaddset(set, SIGUSR1);
}

int wait_for_input(int fd, int seconds) {
    sigset_t caught, old;
    caught_signal_set(&caught);
    sigprocmask(SIG_BLOCK, &caught, &old);
    int result;
    if (load_pending_signals() != 0) {
        result = -1;
    } else {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timespec limit = {seconds, 0};
        int n = pselect(fd + 1, &readable, nullptr, nullptr, &limit, &old);
        if (n > 0)
            result = 1;
        else if (n == 0)
            result = 0;
        else
            result = errno == EINTR ? -1 : -2;
    }
    int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return result;
}

void pause_for_signal() {
    sigset_t caught, old;
    caught_signal_set(&caught);
    sigprocmask(SIG_BLOCK, &caught, &old);
    if (load_pending_signals() == 0) sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
