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

#include "tests/sandbox.h"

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

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The lines of a file inside the root (none when it does not exist).
inline std::vector<std::string> lines_of(const sandbox &box, const std::string &inside) {
    if (!box.exists(inside)) return {};
    return split_lines(box.read(inside));
}

inline bool wait_lines(const sandbox &box, const std::string &inside, size_t count, int seconds = 30) {
    return sandbox::wait_for([&] { return lines_of(box, inside).size() >= count; }, seconds);
}

// A keyboard request (or ctrl-alt-del) starts the barrier entry in the first
// pass of the main loop after the one that is running now. By the time its
// note is there, the loop has finished any table load, processed every
// child exit that was reaped before the signal, and started everything the
// earlier passes wanted started.
inline bool settle(sandbox &box, int signo = SIGWINCH) {
    size_t before = lines_of(box, "/tmp/barrier").size();
    box.signal(signo);
    return wait_lines(box, "/tmp/barrier", before + 1);
}

// No process of the sandbox, zombies included, has `text` in its command line.
inline bool none_left(const sandbox &box, const std::string &text) {
    for (const sandbox_process &p : box.processes())
        if (p.cmdline.find(text) != std::string::npos) return false;
    return true;
}

inline bool wait_gone(const sandbox &box, const std::string &text, int seconds = 30) {
    return sandbox::wait_for([&] { return none_left(box, text); }, seconds);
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

inline size_t count_of(const std::string &text, const std::string &piece, size_t from = 0) {
    size_t n = 0;
    for (size_t at = text.find(piece, from); at != std::string::npos; at = text.find(piece, at + piece.size())) n++;
    return n;
}

inline size_t syslog_count(sandbox &box, const std::string &text) {
    size_t n = 0;
    for (const std::string &line : box.syslog())
        if (line.find(text) != std::string::npos) n++;
    return n;
}

inline std::string read_host_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
// 384 bytes each, read field by field: ut_type int16 @0, ut_pid int32 @4,
// ut_line char[32] @8, ut_id char[4] @40, ut_user char[32] @44.
constexpr size_t RECORD_SIZE = 384;

struct account_record {
    int type = 0;
    int pid = 0;
    std::string line, id, user;
};

inline std::string record_text(const std::string &raw, size_t at, size_t size) {
    return std::string(raw.c_str() + at, strnlen(raw.c_str() + at, size));
}

inline std::vector<account_record> read_records(const std::string &path) {
    std::string bytes = read_host_file(path);
    std::vector<account_record> records;
    for (size_t at = 0; at + RECORD_SIZE <= bytes.size(); at += RECORD_SIZE) {
        std::string raw = bytes.substr(at, RECORD_SIZE);
        account_record r;
        int16_t type;
        memcpy(&type, raw.data(), sizeof type);
        r.type = type;
        int32_t pid;
        memcpy(&pid, raw.data() + 4, sizeof pid);
        r.pid = pid;
        r.line = record_text(raw, 8, 32);
        r.id = record_text(raw, 40, 4);
        r.user = record_text(raw, 44, 32);
        records.push_back(r);
    }
    return records;
}

// The records of one id and type, in file order.
inline std::vector<account_record> records_of(const std::string &path, const std::string &id, int type) {
    std::vector<account_record> found;
    for (const account_record &r : read_records(path))
        if (r.id == id && r.type == type) found.push_back(r);
    return found;
}

}  // namespace table_sandbox
