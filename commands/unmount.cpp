// The final step's file systems: swap off, then every mount undone
// deepest first, and what will not go (the root, a busy one) made read-only
// so that it is clean when the power goes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/mount.h>
#include <sys/swap.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "admin/admin.h"
#include "commands/commands.h"

// Mount points and sources carry blanks, tabs, newlines and backslashes as
// three-digit octal escapes.
static std::string unescape(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const char *d = text.c_str() + i + 1;
            if (d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' && d[2] >= '0' && d[2] <= '7') {
                out += (char)((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<mount_entry> parse_mountinfo(const std::string &text) {
    // "id parent major:minor root point options [optional...] - type source super"
    std::vector<mount_entry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        mount_entry entry;
        std::string device, root, point, options, word;
        if (!(fields >> entry.id >> entry.parent >> device >> root >> point >> options)) continue;
        while (fields >> word && word != "-") {
        }
        if (word != "-" || !(fields >> entry.type)) continue;
        fields >> entry.source;
        entry.point = unescape(point);
        entry.source = unescape(entry.source);
        mounts.push_back(entry);
    }
    return mounts;
}

static int depth_of(const std::string &point) {
    if (point == "/") return 0;
    return (int)std::count(point.begin(), point.end(), '/');
}

std::vector<mount_entry> unmount_order(const std::vector<mount_entry> &mounts) {
    std::vector<size_t> order(mounts.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        int da = depth_of(mounts[a].point), db = depth_of(mounts[b].point);
        if (da != db) return da > db;
        return a > b;
    });
    std::vector<mount_entry> sorted;
    for (size_t i : order) sorted.push_back(mounts[i]);
    return sorted;
}

int swap_off_all(const char *progname) {
    std::ifstream swaps("/proc/swaps");
    if (!swaps) return 0;
    std::string line;
    std::getline(swaps, line);   // the heading
    int failures = 0;
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string path;
        if (!(fields >> path)) continue;
        path = unescape(path);
        if (swapoff(path.c_str()) == 0) {
            fprintf(stderr, "%s: swap off %s\n", progname, path.c_str());
        } else {
            fprintf(stderr, "%s: cannot turn off swap %s: %s\n", progname, path.c_str(), strerror(errno));
            failures++;
        }
    }
    return failures;
}

int unmount_all(const char *progname) {
    std::string text;
    if (read_whole_file("/proc/self/mountinfo", &text) != 0) {
        fprintf(stderr, "%s: cannot read /proc/self/mountinfo: %s\n", progname, strerror(errno));
        return 1;
    }
    std::vector<mount_entry> left = unmount_order(parse_mountinfo(text));
    // Further passes catch a mount that was busy only while one below it
    // was still there; they stop when a pass frees nothing.
    for (int pass = 0; pass < 3; pass++) {
        std::vector<mount_entry> busy;
        bool progress = false;
        for (const mount_entry &m : left) {
            if (m.point == "/") {
                busy.push_back(m);
                continue;
            }
            if (umount2(m.point.c_str(), 0) == 0) {
                fprintf(stderr, "%s: unmounted %s\n", progname, m.point.c_str());
                progress = true;
            } else if (errno == EINVAL || errno == ENOENT) {
                // No longer a mount point: it went with another.
                progress = true;
            } else {
                busy.push_back(m);
            }
        }
        left = busy;
        if (!progress) break;
    }
    int failures = 0;
    for (const mount_entry &m : left) {
        if (mount(nullptr, m.point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
            if (m.point != "/") fprintf(stderr, "%s: %s is busy, remounted read-only\n", progname, m.point.c_str());
            else fprintf(stderr, "%s: remounted / read-only\n", progname);
        } else {
            fprintf(stderr, "%s: cannot unmount or remount %s read-only: %s\n", progname, m.point.c_str(),
                    strerror(errno));
            failures++;
        }
    }
    return failures;
}
