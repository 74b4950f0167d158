// Shared bits of the tests that run pid 1 binaries of both word sizes, the
// build's own init and its peer of the other word size (VELMORA_PEER_INIT:
// the 64-bit init for the 32-bit build, given by tools/test), in the same
// sandbox or side by side.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/host_files.h"
#include "tests/sandbox/sandbox.h"

#ifndef VELMORA_PEER_INIT
#error "VELMORA_PEER_INIT names the init of the other word size (may be empty)"
#endif

namespace cross {

inline std::string own_init() { return VELMORA_INIT_BINARY; }
inline std::string peer_init() { return VELMORA_PEER_INIT; }

// 32 or 64 from the ELF header's class byte, 0 when the file is no ELF file.
inline int elf_bits(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    char head[5] = {};
    if (!in.read(head, sizeof head) || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return 0;
    return head[4] == 1 ? 32 : head[4] == 2 ? 64 : 0;
}

// The word size of the image a process runs.
inline int running_bits(pid_t host_pid) { return elf_bits("/proc/" + std::to_string(host_pid) + "/exe"); }

// Why the pair of binaries cannot be tested, or empty when it can.
inline std::string pair_missing() {
    if (peer_init().empty())
        return "no init of the other word size: configure this build with -DVELMORA_PEER_INIT=<path of "
               "that init> (tools/test gives the 32-bit build the plain build's init)";
    int own = elf_bits(own_init()), peer = elf_bits(peer_init());
    if (peer == 0) return "VELMORA_PEER_INIT (" + peer_init() + ") is no readable ELF executable";
    if (own == peer) return "VELMORA_PEER_INIT (" + peer_init() + ") has the word size of this build's init";
    return "";
}

// Puts `binary` in place as the sandbox's /sbin/init (a new file, so a
// running image of the old one is not touched).
inline void install_init(sandbox &box, const std::string &binary) {
    box.write("/sbin/init", read_host_file(binary), 0755);
}

}  // namespace cross

// Fails the test, saying what is missing, when there is no sandbox or no
// peer binary of the other word size.
#define REQUIRE_BOTH_WORD_SIZES()                                                       \
    do {                                                                                \
        ASSERT_EQ(sandbox::unavailable(), "") << "the sandbox cannot run here";         \
        ASSERT_EQ(cross::pair_missing(), "");                                           \
    } while (0)
