// Small readers shared by the unit and the sandbox tests: whole files seen
// from the host, the output of a host program, and counting in text.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// A whole file as bytes; empty when it cannot be read.
inline std::string read_host_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Standard output and error of a host program (utmpdump, last, ...).
inline std::string run_reader(const std::string &command) {
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// How often `piece` stands in `text` from `from` on, without overlaps.
inline size_t count_of(const std::string &text, const std::string &piece, size_t from = 0) {
    size_t n = 0;
    for (size_t at = text.find(piece, from); at != std::string::npos; at = text.find(piece, at + piece.size())) n++;
    return n;
}

// The descriptors a process holds, seen from outside, in ascending order.
inline std::vector<int> descriptors_of(pid_t host_pid) {
    std::vector<int> fds;
    DIR *dir = opendir(("/proc/" + std::to_string(host_pid) + "/fd").c_str());
    if (!dir) return fds;
    while (dirent *item = readdir(dir))
        if (item->d_name[0] != '.') fds.push_back(atoi(item->d_name));
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

// The descriptors this process holds, less the one that lists them.
inline std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return fds;
    while (dirent *item = readdir(dir))
        if (item->d_name[0] != '.') fds.insert(atoi(item->d_name));
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}
