/*
 * Runs a test body in a forked child whose mount namespace covers chosen host directories with
 * fresh tmpfs mounts, and gives such bodies helpers for files, the syslog socket and
 * pseudo-terminals. The child reports only through its exit status, which the parent turns into
 * test failures: 3 stands for a failed mount setup, other non-zero values for failures in the
 * body. As the body runs in a fork, variables it changes keep their old values in the caller.
 */
#include "tests/support/private_paths.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Tries unshare in a throwaway child, so the test process stays in its own namespace. The answer
// is kept for later calls: -1 is not yet tried, then 0 or 1.
static bool private_mounts_possible() {
    static int possible = -1;
    if (possible < 0) {
        pid_t child = fork();
        if (child == 0) _exit(unshare(CLONE_NEWNS) == 0 ? 0 : 1);
        int status = 0;
        waitpid(child, &status, 0);
        possible = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return possible == 1;
}

static void fresh_tmpfs(const char *dir) {
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) {
        perror(dir);
        _exit(3);
    }
}

// A bind mount needs an existing target, so an empty file is created first and the host's node is
// mounted over it.
static void bind_device(const char *host, const char *inside) {
    int fd = open(inside, O_CREAT | O_WRONLY, 0666);
    if (fd >= 0) close(fd);
    if (mount(host, inside, nullptr, MS_BIND, nullptr) != 0) {
        perror(inside);
        _exit(3);
    }
}

void run_privately(int dirs, const std::function<void()> &body) {
    if (!private_mounts_possible()) GTEST_FAIL() << "cannot run here: private mount namespaces are not available";
    // Output still buffered at the fork would be copied into the child and printed twice, since
    // the child flushes too.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(3);
        // A new namespace can inherit shared propagation; without this the tmpfs mounts below
        // could spread back to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
        // The host's /dev is parked under the private /run while /dev is replaced.
        if (dirs & (PRIVATE_RUN | PRIVATE_DEV)) fresh_tmpfs("/run");
        if (dirs & PRIVATE_VAR_LOG) fresh_tmpfs("/var/log");
        if (dirs & PRIVATE_ETC) fresh_tmpfs("/etc");
        if (dirs & PRIVATE_DEV) {
            // Keep host nodes reachable for binding before the tmpfs hides them.
            mkdir("/run/.hostdev", 0755);
            // MS_REC brings the mounts below /dev along, such as the pts instance bound further
            // down.
            if (mount("/dev", "/run/.hostdev", nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(3);
            fresh_tmpfs("/dev");
            for (const char *name : {"null", "zero", "tty", "urandom"}) {
                std::string host = std::string("/run/.hostdev/") + name;
                std::string inside = std::string("/dev/") + name;
                bind_device(host.c_str(), inside.c_str());
            }
            mkdir("/dev/pts", 0755);
            mount("/run/.hostdev/pts", "/dev/pts", nullptr, MS_BIND, nullptr);
            // A bound ptmx node would look for its pty instance next to
            // the host's node and fail; the instance's own ptmx finds it.
            if (symlink("pts/ptmx", "/dev/ptmx") != 0) _exit(3);
        }
        body();
        fflush(nullptr);
        // _exit keeps the child from returning into the test runner and going on with the
        // remaining tests.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ADD_FAILURE() << "private child died of signal " << WTERMSIG(status);
    else if (WEXITSTATUS(status) == 3) ADD_FAILURE() << "private mounts could not be set up";
    else if (WEXITSTATUS(status) != 0) ADD_FAILURE() << "private child reported failures (see above)";
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>

// Call this under a private /dev: the unlink, needed because bind refuses an existing path,
// removes whatever /dev/log is there. The caller closes the descriptor.
int bind_syslog_socket() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Only the first poll waits; with two datagrams queued, both are taken and the third poll returns
// at once. Each datagram becomes one entry, cut at 2048 bytes.
std::vector<std::string> drain_syslog(int fd, int wait_ms) {
    std::vector<std::string> lines;
    pollfd p{fd, POLLIN, 0};
    int timeout = wait_ms;
    while (poll(&p, 1, timeout) > 0) {
        char buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0) break;
        lines.emplace_back(buffer, n);
        timeout = 0;
    }
    return lines;
}

pty_pair open_pty() {
    pty_pair pair;
    pair.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pair.master < 0) return pair;
    grantpt(pair.master);
    unlockpt(pair.master);
    pair.slave = ptsname(pair.master);
    return pair;
}

// After the first chunk, 50 ms of silence ends the reading. POLLIN is checked because poll also
// reports a hangup that was not asked for.
std::string drain_pty(int master, int wait_ms) {
    std::string text;
    pollfd p{master, POLLIN, 0};
    int timeout = wait_ms;
    while (poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
        char buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, n);
        timeout = 50;
    }
    return text;
}
