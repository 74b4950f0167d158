// pid 1's own way down: a machine asked for level 0 or 6 must come down even
// when the table cannot bring it there, because the table is gone or the
// program of one of the level's entries is (as after the init package was
// removed). pid 1 then runs the final step itself (down/down.h) once the
// level's other entries have ended.
#pragma once

#include "base/state.h"

// Whether pid 1 must finish the way down itself on entering `level`: only
// for 0 and 6, when the table is not there (`table_present` 0) or
// `unrunnable` entries of the level cannot be executed. A table that simply
// has no entry for the level leaves the machine in it, as it always did.
int way_down_needed(int level, int table_present, int unrunnable);
// The entries of `list` that run in `level` (once, wait and respawn
// actions) whose program `runnable` says cannot be executed.
int count_unrunnable(const service_entry *list, int level, int (*runnable)(const char *command));
// Whether every once and wait entry of `level` in `list` has run and ended;
// respawn entries never end and are left to the final step.
int way_down_ready(const service_entry *list, int level);
// Whether the command of a table entry names a program that can be executed
// (a path, or a name found on pid 1's PATH; for a command run by the shell,
// the shell and the path it starts with).
int command_runnable(const char *command);

// On entering a level or re-reading the table: decides, and logs, whether
// pid 1 finishes the way down itself.
void consider_way_down();
// In the main loop: decides as above for a level entered without a request
// (the boot stages' end, a re-executed image), then runs the final step once
// it was decided and the level's entries have ended. When the kernel refuses the last call it logs that
// and returns; pid 1 then stays in the level.
void finish_way_down_when_ready();
