// The final step of levels 0 and 6: every process ended, swap off, every
// file system unmounted (read-only what stays), sync, then the kernel's
// halt, power-off or restart. velmora-down runs it as the table's last
// entry; pid 1 runs it itself when the table cannot (control/way_down.cpp).
// Written under pid 1's rules: fixed buffers only, nothing allocated, no
// exit; every failure is reported and none stops the step.
#pragma once

#include <cstddef>

// Where every line of the step goes (without a line end): stderr for the
// command, the console and the system log for pid 1.
typedef void (*down_report)(const char *line);
// Formats one line (cut at 511 bytes, on the stack) and hands it to
// `report`.
void down_say(down_report report, const char *format, ...) __attribute__((format(printf, 2, 3)));

// ---- Processes (processes.cpp) -----------------------------------------------
// One /proc/<pid>/stat text as read (not NUL-ended, any bytes in the name).
struct down_stat {
    int pid;
    int ppid;
    char state;
    bool kernel_thread;
};
// Reads pid, parent, state and the kernel-thread flag from `size` bytes of a
// stat file. The name may hold blanks, parentheses and newlines, so the
// fields are counted from the last ')'. False when the text is no stat line.
bool down_parse_stat(const char *text, size_t size, down_stat *out);
// Whether the step signals the process: not pid 1, no kernel thread (nor
// kthreadd's child), not ended already (zombie or dead).
bool down_is_target(const down_stat &stat);
// Ends every process but pid 1, the caller and, with `spare_ancestors`,
// the caller's ancestors: TERM and CONT, a wait of up to `seconds` during
// which every scan of /proc sends TERM to processes that appeared since,
// then KILL until a scan finds nothing (at most 5 seconds more). When the
// caller is pid 1 or pid 1's child and spares no ancestor, the signals go
// by kill(-1), which reaches every process in one indivisible step and
// leaves out the caller and pid 1. Returns the number of processes still
// there at the end, each reported.
int down_stop_processes(down_report report, int seconds, bool spare_ancestors);

// ---- File systems (mounts.cpp) -----------------------------------------------
struct down_mount {
    int id;
    int parent;
    const char *point;   // escapes undone, NUL-ended, inside the parsed text
    const char *type;
    bool read_only;
};
constexpr int DOWN_MOUNTS_MAX = 1024;
// Splits a mountinfo text in place (NULs over the separators, escapes of
// the mount points undone) into at most `capacity` mounts, in the text's
// order; lines that are not mountinfo lines are passed over. text[size]
// must be writable (it ends the last line). Returns the number found.
int down_parse_mountinfo(char *text, size_t size, down_mount *mounts, int capacity);
// Puts into `order` (`count` indexes of `mounts`) the order of unmounting:
// by the mount tree, a mount after every mount below it (its children and
// theirs, whatever their paths); of mounts at one depth the later line
// first, so that of two stacked at one point the upper goes first.
void down_unmount_order(const down_mount *mounts, int count, int *order);
// swapoff on every entry of /proc/swaps. Returns the number of failures.
int down_swap_off(down_report report);
// Unmounts every file system in the order above, again while a pass frees
// something (saying so), /proc last; what will not go (the root, a busy
// one) is remounted read-only. Reports every mount it could neither
// unmount nor remount read-only, a mount hidden under another among them.
// Returns the number of such mounts.
int down_unmount_all(down_report report);

// ---- Power (power.cpp) -----------------------------------------------------------
enum down_action {
    DOWN_HALT,
    DOWN_POWER_OFF,
    DOWN_RESTART,
};
// The command of reboot(2) for the action.
int down_reboot_command(down_action action);
// "halt", "power off", "restart".
const char *down_action_name(down_action action);
// "halting", "powering off", "restarting".
const char *down_action_ongoing(down_action action);
// The word of shutdown's warnings: "halt", "power off", "reboot".
const char *down_action_warned(down_action action);
// The run level that carries the action out: '0', or '6' for a restart.
char down_action_level(down_action action);
// The action of level 0 from the value of HALT_VARIABLE: DOWN_HALT for "HALT",
// else DOWN_POWER_OFF (null included).
down_action down_level0_action(const char *halt_value);
// The kernel call. Returns only when the kernel refused, after reporting
// it; the result is then 1.
int down_power(down_report report, down_action action);

// ---- The whole step (final_step.cpp) ---------------------------------------------
struct down_plan {
    int seconds;             // between TERM and KILL
    bool spare_ancestors;    // run by hand (-f): the shell that started it lives on
    bool power;              // then halt, power off or restart; else stop after the sync
    down_action action;
    // Writes the record that history readers show as the machine going
    // down; pid 1 and the command each write it their own way.
    void (*write_shutdown_record)();
};
// Processes, swap, the shutdown record (with `power`), file systems, sync,
// then the kernel call. Returns the number of failures; when the kernel
// call returns, one more.
int down_run(down_report report, const down_plan &plan);
