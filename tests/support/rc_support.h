// What the init-script runner's sandbox tests share.
#pragma once

#include <sstream>
#include <string>

#include "tests/support/host_files.h"

// The runner's lines of the stock table (the velmora-rc entries, not the
// commented examples), each with its newline.
inline std::string stock_runner_lines() {
    std::istringstream in(read_host_file(VELMORA_STOCK_DIR "/inittab"));
    std::string lines;
    for (std::string l; std::getline(in, l);)
        if (l.find(":/sbin/velmora-rc ") != std::string::npos && l[0] != '#') lines += l + "\n";
    return lines;
}
