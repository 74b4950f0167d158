// Runs a piece of a unit test in a forked child with private mounts over the
// fixed paths the supervisor uses (/run, /var/log, /etc, /dev), so the
// shipped code can be tested on its real paths without touching the host.
#pragma once

#include <functional>
#include <string>

// Which directories get a fresh empty tmpfs in the child.
enum private_dir {
    PRIVATE_RUN = 1,      // /run (and so /var/run)
    PRIVATE_VAR_LOG = 2,  // /var/log
    PRIVATE_ETC = 4,      // /etc
    PRIVATE_DEV = 8,      // /dev, with null, zero, tty and urandom bound in
};

// Runs `body` in a child with the chosen directories private. Assertions in
// `body` work as usual; the call returns the child's failures folded into
// the caller's test (it adds a failure when the child failed or crashed).
// Skips the test when private mounts are not possible here.
void run_privately(int dirs, const std::function<void()> &body);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

#include <vector>

// A datagram socket bound at /dev/log (inside a PRIVATE_DEV child), so
// syslog lines can be read back. Returns the descriptor or -1.
int bind_syslog_socket();
// Every datagram waiting on the socket, in arrival order, waiting up to
// `wait_ms` for the first one.
std::vector<std::string> drain_syslog(int fd, int wait_ms = 200);

// A pseudo terminal; `slave` is the path of its terminal side.
struct pty_pair {
    int master = -1;
    std::string slave;
};
pty_pair open_pty();
// What the terminal side has written so far, waiting up to `wait_ms`.
std::string drain_pty(int master, int wait_ms = 200);
