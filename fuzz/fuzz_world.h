// What every fuzz target shares: the entry points exercised here read and
// write fixed paths (/etc/inittab, /dev/initctl, the console, utmp and wtmp,
// /dev/log), so each target runs in a private mount namespace with empty
// tmpfs over those directories; the host's files are never touched and
// messages go nowhere. The same entry functions serve the fuzzer and the
// replay of kept inputs (tests/unit/fuzz_regressions.cpp), which first
// forks and makes the same private world.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/state.h"
#include "system/system.h"

namespace fuzz_world {

// Private, empty /etc, /run and /var/log, and a /dev whose console and null
// are the null device (a missing console costs a retry pause per message).
// Returns 0, -1 when not permitted (the fuzzer needs root).
inline int enter_private_world() {
    if (unshare(CLONE_NEWNS) != 0) return -1;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
    static const char *const dirs[] = {"/etc", "/dev", "/run", "/var/log"};
    for (const char *dir : dirs)
        if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return -1;
    if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) != 0) return -1;
    if (mknod("/dev/console", S_IFCHR | 0600, makedev(1, 3)) != 0) return -1;
    console_select();
    return 0;
}

}  // namespace fuzz_world

// One input through each target's checks; abort() on any broken invariant.
// Defined in fuzz/<target>.cpp and also linked into the unit tests.
int fuzz_table_loader(const uint8_t *data, size_t size);
int fuzz_state_reader(const uint8_t *data, size_t size);
int fuzz_channel_read(const uint8_t *data, size_t size);
int fuzz_client_request(const uint8_t *data, size_t size);
int fuzz_lsb_header(const uint8_t *data, size_t size);
int fuzz_unit_file(const uint8_t *data, size_t size);

// The libFuzzer entry points of a target whose checks need the private
// /etc, /dev, /run and /var/log (the loader and the channel server work on
// their fixed paths).
#define FUZZ_MAIN_IN_PRIVATE_WORLD(target)                                      \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) {                      \
        if (fuzz_world::enter_private_world() != 0) {                           \
            perror("private /etc, /dev, /run and /var/log (run as root)");      \
            exit(1);                                                            \
        }                                                                       \
        return 0;                                                               \
    }                                                                           \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {   \
        return target(data, size);                                              \
    }
