// Helpers of the sandbox tests of the service table, the launcher and the
// signals: small scripts that leave notes in /tmp, readers for those notes
// and for the login accounting records, waits on processes, and a barrier
// that proves pid 1 has finished whatever it was doing.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/records.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"

namespace table_sandbox {

// "note NAME WORDS..." appends one line, the words, to /tmp/NAME.
// "args NAME ARGS..." writes the number of arguments and then each argument
// on a line of its own to /tmp/NAME.
// "life NAME" notes "start" in /tmp/NAME and then stays.
const char NOTE_SCRIPT[] = "#!/bin/sh\nf=$1\nshift\necho \"$*\" >> /tmp/$f\n";
const char ARGS_SCRIPT[] = "#!/bin/sh\nf=$1\nshift\n{ echo $#; for a in \"$@\"; do echo \"$a\"; done; } > /tmp/$f\n";
const char LIFE_SCRIPT[] = "#!/bin/sh\necho start >> /tmp/$1\nexec /bin/sleep 100000\n";

inline void add_scripts(sandbox &box) {
    box.script("/bin-test/note", NOTE_SCRIPT);
    box.script("/bin-test/args", ARGS_SCRIPT);
    box.script("/bin-test/life", LIFE_SCRIPT);
}

// Table lines that run the barrier below; one of them must be in every
// table whose test calls settle() (the second for settle(box, SIGINT)).
const char BARRIER_LINE[] = "zz::kbrequest:/bin-test/note barrier hit\n";
const char CAD_BARRIER_LINE[] = "zc::ctrlaltdel:/bin-test/note barrier hit\n";

// Boots into level 3 (with `env` for pid 1).
// The lines of a file inside the root (none when it does not exist).
inline std::vector<std::string> lines_of(const sandbox &box, const std::string &inside) {
    if (!box.exists(inside)) return {};
    return split_lines(box.read(inside));
}

inline bool wait_lines(const sandbox &box, const std::string &inside, size_t count, int seconds = 30) {
    return sandbox::wait_for([&] { return lines_of(box, inside).size() >= count; }, seconds);
}

// No process of the sandbox has `text` in its command line. A zombie's
// command line is empty: one that has ended but is not reaped yet is gone
// here.
inline bool none_left(const sandbox &box, const std::string &text) {
    for (const sandbox_process &p : box.processes())
        if (p.cmdline.find(text) != std::string::npos) return false;
    return true;
}

inline bool wait_gone(const sandbox &box, const std::string &text, int seconds = 30) {
    return sandbox::wait_for([&] { return none_left(box, text); }, seconds);
}

// A keyboard request (or ctrl-alt-del) starts the barrier entry in the first
// pass of the main loop after the one that is running now. By the time its
// note is there, the loop has finished any table load, processed every
// child exit that was reaped before the signal, and started everything the
// earlier passes wanted started. The note is written before the barrier's
// own process ends, so settle also waits until pid 1 has reaped it: a
// count of processes or zombies taken next holds nothing of the barrier.
// Its end record may still be on its way.
inline bool settle(sandbox &box, int signo = SIGWINCH) {
    size_t before = lines_of(box, "/tmp/barrier").size();
    box.signal(signo);
    if (!wait_lines(box, "/tmp/barrier", before + 1)) return false;
    // Running, it shows its command line; ended and not yet reaped, only
    // its name (a script's process is named after the script).
    return sandbox::wait_for([&] {
        for (const sandbox_process &p : box.processes())
            if (p.cmdline.find("/bin-test/note barrier hit") != std::string::npos || (p.state == 'Z' && p.comm == "note"))
                return false;
        return true;
    });
}

// The one live process whose command line contains `text`, once there is
// exactly one.
inline bool wait_single(const sandbox &box, const std::string &text, sandbox_process *found, int seconds = 30) {
    return sandbox::wait_for(
        [&] {
            std::vector<sandbox_process> matches = box.find(text);
            if (matches.size() != 1) return false;
            *found = matches[0];
            return true;
        },
        seconds);
}

// The argument or environment words of a process, from its /proc file.
inline std::vector<std::string> proc_words(pid_t host_pid, const char *file) {
    std::string raw = read_host_file("/proc/" + std::to_string(host_pid) + "/" + file);
    std::vector<std::string> words;
    size_t at = 0;
    while (at < raw.size()) {
        size_t end = raw.find('\0', at);
        if (end == std::string::npos) end = raw.size();
        words.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return words;
}

// ---- Login accounting records ---------------------------------------------------
using test_records::account_record;
using test_records::read_records;
using test_records::records_of;

}  // namespace table_sandbox
