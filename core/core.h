// The program shell: program entry and start modes, the boot sequence and
// the main loop. Nothing below the shell includes this header.
#pragma once

// ---- Program entry -----------------------------------------------------------
// Chooses the role (supervisor for "-i"/"--init" or pid 1, else client),
// refuses anyone but the superuser, and runs the chosen role.
int init_main(int argc, char **argv);

// Non-zero when argv[1] asks for the supervisor role whatever the pid, or
// when the pid is 1; always 0 when argv[0]'s base name is "telinit".
int wants_supervisor_role(int argc, char **argv, int pid);

// Reads the kernel command-line words (fresh start only): sets
// cmdline_level, emergency_requested, quiet_boot, AUTOBOOT=YES, and returns
// the number of argument-text bytes the process title may overwrite.
int scan_command_line(int argc, char **argv);

// Puts /dev/null on descriptors 0, 1 and 2: all three with `replace` (the
// fresh boot lets go of the console it was started on), else only those
// that are closed. Otherwise the next files pid 1 opens (the table, utmp,
// wtmp) would land there, and anything written to 1 or 2 would go into
// them. Without /dev/null the descriptors stay as they are.
void hold_null_on_standard_descriptors(int replace);

// Set on a reload whose state stream failed and restored no entry: the boot
// sequence then logs it and reads the table.
extern int state_lost;

// ---- Boot and main loop ----------------------------------------------------------
// Fresh boot or reload preparation, then the main loop; never returns.
[[noreturn]] void run_supervisor();
// Re-enables throttled entries whose pause has passed and arms the alarm
// for the latest pending one.
void expire_failing_entries();
