// Swap off and every mount undone, children before their parent as the
// mount tree (the parent ids of mountinfo) says, not as the paths look: a
// mount can sit under another that was mounted over its parent's point,
// where its path no longer reaches it. Each pass reads the mount table
// anew, so what a pass uncovered is seen by the next. What will not go is
// made read-only so that it is clean when the power goes; /proc goes last,
// since every pass reads the table from it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/swap.h>
#include <unistd.h>

#include "down/down.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

// Mount points and swap paths carry blanks, tabs, newlines and backslashes
// as three-digit octal escapes; undone in place (the text only shrinks).
static void unescape(char *text) {
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = (char)((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 3;
            continue;
        }
        *out++ = *in;
    }
    *out = 0;
}

// Cuts the next blank-separated word of a line in place; null at its end.
static char *next_word(char *&at, char *end) {
    while (at < end && *at == ' ') at++;
    if (at >= end) return nullptr;
    char *word = at;
    while (at < end && *at != ' ') at++;
    if (at < end) *at++ = 0;
    else *at = 0;
    return word;
}

static bool parse_int(const char *word, int *value) {
    if (!word || !*word) return false;
    long v = 0;
    for (const char *c = word; *c; c++) {
        if (*c < '0' || *c > '9' || v > 100000000) return false;
        v = v * 10 + (*c - '0');
    }
    *value = (int)v;
    return true;
}

// Whether the option list (comma-separated) starts with, or holds, "ro".
static bool has_ro(const char *options) {
    for (const char *at = options; *at;) {
        const char *comma = strchr(at, ',');
        size_t length = comma ? (size_t)(comma - at) : strlen(at);
        if (length == 2 && at[0] == 'r' && at[1] == 'o') return true;
        if (!comma) break;
        at = comma + 1;
    }
    return false;
}

int down_parse_mountinfo(char *text, size_t size, down_mount *mounts, int capacity) {
    // "id parent major:minor root point options [optional...] - type source super"
    int count = 0;
    char *end = text + size;
    for (char *line = text; line < end && count < capacity;) {
        char *line_end = static_cast<char *>(memchr(line, '\n', (size_t)(end - line)));
        if (!line_end) line_end = end;
        char *at = line;
        char *next = line_end < end ? line_end + 1 : end;
        // The last line may end at the buffer's end: its byte is written
        // only when there is room for it.
        if (line_end < end) *line_end = 0;
        down_mount m;
        char *id = next_word(at, line_end), *parent = next_word(at, line_end);
        char *device = next_word(at, line_end), *root = next_word(at, line_end);
        char *point = next_word(at, line_end), *options = next_word(at, line_end);
        char *word = nullptr;
        while ((word = next_word(at, line_end)) && strcmp(word, "-") != 0) {
        }
        char *type = word ? next_word(at, line_end) : nullptr;
        line = next;
        if (!device || !root || !options || !type || !point || point[0] != '/') continue;
        if (!parse_int(id, &m.id) || !parse_int(parent, &m.parent)) continue;
        unescape(point);
        m.point = point;
        m.type = type;
        m.read_only = has_ro(options);
        mounts[count++] = m;
    }
    return count;
}

void down_unmount_order(const down_mount *mounts, int count, int *order) {
    // The depth of each mount in the tree: its parent's plus one; a mount
    // whose parent is not listed (the root, or one outside a chroot) is 0.
    // The walk up stops after `count` steps, so a looped table ends too.
    static int depth[DOWN_MOUNTS_MAX];
    for (int i = 0; i < count; i++) {
        int d = 0;
        for (int at = i, steps = 0; steps < count; steps++) {
            int parent = -1;
            for (int j = 0; j < count; j++)
                if (mounts[j].id == mounts[at].parent && j != at) {
                    parent = j;
                    break;
                }
            if (parent < 0) break;
            d++;
            at = parent;
        }
        depth[i] = d;
    }
    // Deepest first; of equal depth the later line first. Insertion sort:
    // a few hundred mounts at most, and no allocation.
    for (int i = 0; i < count; i++) {
        int j = i;
        while (j > 0 && (depth[order[j - 1]] < depth[i] || (depth[order[j - 1]] == depth[i] && order[j - 1] < i))) {
            order[j] = order[j - 1];
            j--;
        }
        order[j] = i;
    }
}

static char swaps_text[65536];

int down_swap_off(down_report report) {
    int fd = open("/proc/swaps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t size = 0;
    for (ssize_t got; size < sizeof swaps_text - 1; size += (size_t)got) {
        got = read(fd, swaps_text + size, sizeof swaps_text - 1 - size);
        if (got < 0 && errno == EINTR) got = 0;
        else if (got <= 0) break;
    }
    close(fd);
    swaps_text[size] = 0;
    int failures = 0;
    char *line = strchr(swaps_text, '\n');   // past the heading
    while (line && *++line) {
        char *line_end = strchr(line, '\n');
        if (line_end) *line_end = 0;
        char *blank = line + strcspn(line, " \t");
        *blank = 0;
        if (*line) {
            unescape(line);
            if (swapoff(line) == 0) {
                down_say(report, "swap off %s", line);
            } else {
                down_say(report, "cannot turn off swap %s: %s", line, strerror(errno));
                failures++;
            }
        }
        line = line_end;
    }
    return failures;
}

// The mount table of this moment, parsed, in unmounting order.
static char table_text[262144];
static down_mount table[DOWN_MOUNTS_MAX];
static int table_order[DOWN_MOUNTS_MAX];
// The mounts a pass left, with their errno (-1: hidden).
static int left_mounts[DOWN_MOUNTS_MAX];
static int left_errors[DOWN_MOUNTS_MAX];

static int read_table(down_report report) {
    int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        down_say(report, "cannot read /proc/self/mountinfo: %s", strerror(errno));
        return -1;
    }
    size_t size = 0;
    for (ssize_t got; size < sizeof table_text - 1; size += (size_t)got) {
        got = read(fd, table_text + size, sizeof table_text - 1 - size);
        if (got < 0 && errno == EINTR) got = 0;
        else if (got <= 0) break;
    }
    close(fd);
    if (size == sizeof table_text - 1) down_say(report, "the mount table is longer than %zu bytes; only its start is read", size);
    table_text[size] = 0;
    int count = down_parse_mountinfo(table_text, size, table, DOWN_MOUNTS_MAX);
    down_unmount_order(table, count, table_order);
    return count;
}

static bool is_proc(const down_mount &m) { return strcmp(m.point, "/proc") == 0 && strcmp(m.type, "proc") == 0; }

// Whether the path of `m` leads to another mount: one was mounted over it
// or over a directory on the way. Kernels without the mount id in statx
// tell nothing; the unmount then finds out.
static bool hidden(const down_mount &m) {
    struct statx about;
    if (statx(AT_FDCWD, m.point, AT_NO_AUTOMOUNT | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &about) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (!(about.stx_mask & STATX_MNT_ID)) return false;
    return about.stx_mnt_id != (unsigned long long)m.id;
}

// Remounts `m` read-only, or says why it stays as it is; 1 for a failure.
static int make_read_only(down_report report, const down_mount &m) {
    if (hidden(m)) {
        down_say(report, "cannot unmount or remount %s read-only: another mount hides it", m.point);
        return 1;
    }
    if (mount(nullptr, m.point, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
        if (strcmp(m.point, "/") == 0) down_say(report, "remounted / read-only");
        else down_say(report, "%s is busy, remounted read-only", m.point);
        return 0;
    }
    down_say(report, "cannot unmount or remount %s read-only: %s", m.point, strerror(errno));
    return 1;
}

int down_unmount_all(down_report report) {
    // A pass frees what nothing holds; one more is worth it only when the
    // last freed something (a loop device's backing file system, say).
    for (int pass = 0; pass < 16; pass++) {
        int count = read_table(report);
        if (count < 0) return 1;
        int freed = 0, left = 0;
        for (int k = 0; k < count; k++) {
            const down_mount &m = table[table_order[k]];
            if (strcmp(m.point, "/") == 0 || is_proc(m)) continue;
            int error = 0;
            if (hidden(m)) error = -1;
            else if (umount2(m.point, UMOUNT_NOFOLLOW) != 0) error = errno;
            if (!error) {
                down_say(report, "unmounted %s", m.point);
                freed++;
            } else {
                left_mounts[left] = table_order[k];
                left_errors[left++] = error;
            }
        }
        if (left == 0 || freed == 0) break;
        // Said, so that a mount that stood in the way of others shows.
        for (int k = 0; k < left; k++)
            down_say(report, "%s is still mounted (%s), trying again", table[left_mounts[k]].point,
                left_errors[k] < 0 ? "another mount hides it" : strerror(left_errors[k]));
    }

    int count = read_table(report);
    if (count < 0) return 1;
    int failures = 0;
    for (int k = 0; k < count; k++) {
        const down_mount &m = table[table_order[k]];
        if (!is_proc(m)) failures += make_read_only(report, m);
    }
    for (int k = 0; k < count; k++) {
        const down_mount &m = table[table_order[k]];
        if (!is_proc(m)) continue;
        if (umount2(m.point, UMOUNT_NOFOLLOW) == 0) down_say(report, "unmounted %s", m.point);
        else failures += make_read_only(report, m);
    }
    return failures;
}
