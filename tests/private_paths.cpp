/*
 * Runs a test body in a forked child with its own mount namespace, where empty tmpfs mounts cover
 * the directories picked by the bit mask. The body's failures are printed by the child and reach
 * the parent only as an exit status, which becomes one gtest failure there. Variables the body
 * changes keep their old values in the parent.
 */
#include "tests/private_paths.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

// Tries unshare in a throwaway child, so the test process keeps its own namespace; the answer is
// cached, with -1 meaning not yet probed.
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

// A device node can only be bound over an existing file, so an empty one is created first.
static void bind_device(const char *host, const char *inside) {
    int fd = open(inside, O_CREAT | O_WRONLY, 0666);
    if (fd >= 0) close(fd);
    if (mount(host, inside, nullptr, MS_BIND, nullptr) != 0) {
        perror(inside);
        _exit(3);
    }
}

void run_privately(int dirs, const std::function<void()> &body) {
    if (!private_mounts_possible()) GTEST_SKIP() << "private mount namespaces are not available here";
    // Output still buffered at the fork would otherwise be printed by both processes.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(3);
        // A new namespace inherits shared propagation; without this, the mounts below could spread
        // back to the host.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
        // The host's /dev is parked under the private /run while /dev is replaced.
        if (dirs & (PRIVATE_RUN | PRIVATE_DEV)) fresh_tmpfs("/run");
        if (dirs & PRIVATE_VAR_LOG) fresh_tmpfs("/var/log");
        if (dirs & PRIVATE_ETC) fresh_tmpfs("/etc");
        if (dirs & PRIVATE_DEV) {
            // Keep host nodes reachable for binding before the tmpfs hides them.
            mkdir("/run/.hostdev", 0755);
            // MS_REC brings submounts along, so a separately mounted /dev/pts can be bound from
            // here later.
            if (mount("/dev", "/run/.hostdev", nullptr, MS_BIND | MS_REC, nullptr) != 0) _exit(3);
            fresh_tmpfs("/dev");
            for (const char *name : {"null", "zero", "tty", "urandom"}) {
                std::string host = std::string("/run/.hostdev/") + name;
                std::string inside = std::string("/dev/") + name;
                bind_device(host.c_str(), inside.c_str());
            }
            mkdir("/dev/pts", 0755);
            mount("/run/.hostdev/pts", "/dev/pts", nullptr, MS_BIND, nullptr);
            bind_device("/run/.hostdev/ptmx", "/dev/ptmx");
        }
        body();
        // _exit does not flush stdio, so the body's last messages would be lost.
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ADD_FAILURE() << "private child died of signal " << WTERMSIG(status);
    else if (WEXITSTATUS(status) == 3) ADD_FAILURE() << "private mounts could not be set up";
    else if (WEXITSTATUS(status) != 0) ADD_FAILURE() << "private child reported failures (see above)";
}

// Gives an empty string for a file that cannot be opened, just as for an empty one.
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
