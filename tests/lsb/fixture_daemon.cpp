// A daemon for the tests of the init-script library and of init scripts:
// installed under the program paths that the scripts name, it detaches as
// a real daemon does (fork, new session, standard streams on /dev/null),
// writes its pid file once it runs, and records what happens to it, one
// line each, in /run/fixture.log: "NAME start pid=P nice=N args=...", "NAME hup",
// "NAME usr1", "NAME term". It ends on TERM, removing its pid file.
//
// Its behaviour is set by the environment, which init scripts pass on:
//   FIXTURE_PIDFILE       the pid file (else the argument of -P, else
//                         /run/NAME.pid)
//   FIXTURE_NO_PIDFILE=1  writes none
//   FIXTURE_KEEP_PIDFILE=1 leaves it behind when it ends
//   FIXTURE_IGNORE_TERM=1 ignores TERM (only KILL ends it)
//   FIXTURE_FAIL=1        fails to start: exits 1 without detaching
//   FIXTURE_FOREGROUND=1  does not detach (a caller such as start-stop-daemon
//                         --background does) and keeps its standard streams,
//                         writing "NAME running" on standard output
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string name;
std::string pidfile;
bool keep_pidfile = false;
volatile sig_atomic_t got_hup = 0;
volatile sig_atomic_t got_usr1 = 0;
volatile sig_atomic_t got_term = 0;

bool env_set(const char *var) {
    const char *v = getenv(var);
    return v != nullptr && strcmp(v, "1") == 0;
}

void record(const std::string &line) {
    int fd = open("/run/fixture.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string text = name + " " + line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

void on_hup(int) { got_hup = 1; }
void on_usr1(int) { got_usr1 = 1; }
void on_term(int) { got_term = 1; }

}  // namespace

int main(int argc, char **argv) {
    const char *slash = strrchr(argv[0], '/');
    name = slash != nullptr ? slash + 1 : argv[0];
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-P") == 0 && i + 1 < argc) pidfile = argv[i + 1];
        args += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    if (const char *p = getenv("FIXTURE_PIDFILE")) pidfile = p;
    if (pidfile.empty()) pidfile = "/run/" + name + ".pid";
    if (env_set("FIXTURE_NO_PIDFILE")) pidfile.clear();
    keep_pidfile = env_set("FIXTURE_KEEP_PIDFILE");
    if (env_set("FIXTURE_FAIL")) {
        fprintf(stderr, "%s: failing as asked\n", name.c_str());
        return 1;
    }

    // The parent returns once the daemon has written its pid file, as a
    // daemon's starting process does.
    int ready[2] = {-1, -1};
    bool foreground = env_set("FIXTURE_FOREGROUND");
    if (!foreground) {
        if (pipe(ready) != 0) return 1;
        pid_t child = fork();
        if (child < 0) return 1;
        if (child > 0) {
            close(ready[1]);
            char byte;
            ssize_t n;
            do n = read(ready[0], &byte, 1); while (n < 0 && errno == EINTR);
            return n == 1 ? 0 : 1;
        }
        close(ready[0]);
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
    }

    struct sigaction sa {};
    sa.sa_handler = on_hup;
    sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = env_set("FIXTURE_IGNORE_TERM") ? SIG_IGN : on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);

    if (!pidfile.empty()) {
        FILE *f = fopen(pidfile.c_str(), "w");
        if (f == nullptr) return 1;
        fprintf(f, "%d\n", static_cast<int>(getpid()));
        fclose(f);
    }
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, 0);
    record("start pid=" + std::to_string(getpid()) + " nice=" + std::to_string(nice) + " args=" + args);
    if (foreground) {
        printf("%s running\n", name.c_str());
        fflush(stdout);
    } else {
        ssize_t ignored = write(ready[1], "r", 1);
        (void)ignored;
        close(ready[1]);
    }

    for (;;) {
        sigsuspend(&old);
        if (got_hup) {
            got_hup = 0;
            record("hup");
        }
        if (got_usr1) {
            got_usr1 = 0;
            record("usr1");
        }
        if (got_term) {
            record("term");
            if (!pidfile.empty() && !keep_pidfile) unlink(pidfile.c_str());
            return 0;
        }
    }
}
