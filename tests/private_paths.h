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
