// The service table's operations: the loader of /etc/inittab, the launcher,
// the start policy and the child environment. The record and state they
// work on are in base/state.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/state.h"

// ---- Configuration table loader -------------------------------------------
// Reads /etc/inittab into a new list, carries the state of unchanged entries
// over, stops (TERM, wait up to kill_delay seconds, KILL) what the table or
// the current run level no longer wants, then makes the new list live.
// An entry to be stopped whose pid is 1 or less names no process group of
// its own: it gets no signal, is not waited for, and is dropped. A table
// that is missing, cannot be opened or fails to read part way while
// entries are live changes nothing.
void load_table();
// The reading half of load_table: appends every accepted line of `path` to
// staged_list (power and ctrl-alt-del entries first), links live entries of
// the same id to their replacements, logs each rejected line as
// "<path>[<line>]: ..." and adds the single-user fallback line when no entry
// serves level S. Returns 0, or 1 when it added that fallback line. When
// the file is absent ("No inittab file found"), is not a regular file ("%s
// is not a regular file") or cannot be opened or read ("error reading %s:
// %s", with the real error), it returns -1 with only the fallback line
// staged while entry_list is empty (the boot); while entry_list holds
// entries it logs "%s not read: the entries in use stay" after an open that
// failed, stages nothing, leaves the live entries unlinked and returns
// TABLE_READ_FAILED, so that load_table keeps the running list and stops
// nothing.
// The caller sets staged_list to null first. Other programs that share the
// loader (the admin tool) call it to see a table exactly as pid 1 does.
int read_table_file(const char *path);
constexpr int TABLE_READ_FAILED = -2;

// ---- Index of entries by id -------------------------------------------------
// The searches by id of a load (is the id already staged? which live entry
// does the new one replace?) and of a state hand-over (was the id already
// restored?) go through open-addressed tables, so that they stay linear in
// the number of entries. A slot holds the id packed into a word beside the
// entry. An index exists only for one pass; the lists keep their order and
// links, and the SIGCHLD handler never sees it.
struct id_slot {
    uint64_t key;            // the id's bytes, zero-padded; 0 marks a free slot
    service_entry *entry;
};
struct id_index {
    id_slot *slots;
    unsigned bits;           // log2 of the slot count
    size_t used;
};
// Room for about `expected` ids; it grows as needed (alloc_or_wait).
void id_index_open(id_index *index, size_t expected);
// The first entry added with `id`, or null; null for the empty id.
service_entry *id_index_find(const id_index *index, const char *id);
// Adds `entry` under its id unless the id is there already or empty.
void id_index_add(id_index *index, service_entry *entry);
void id_index_close(id_index *index);

// The id as messages show it: a control character as ^X (^? for DEL),
// a byte from 0x80 to 0x9f as \ooo, so that no id (from the table or a
// hand-over) reaches the console or the log as a terminal command.
constexpr int SHOWN_ID_SIZE = 4 * (ID_SIZE - 1) + 1;
const char *shown_id(const char *id, char (&buffer)[SHOWN_ID_SIZE]);

// ---- Process launcher ----------------------------------------------------
// Starts the entry's command. Stores the child's pid in *pid_slot and
// returns it; returns -1 (slot -1) when the respawn-rate limit refuses.
int spawn_entry(service_entry *entry, int *pid_slot);

// The argument vector of a launch and the buffer its words are cut in.
constexpr int ARGV_SLOTS = 16;
constexpr int ARGV_BUFFER_SIZE = 136;
// Builds the argument vector for `text` (the command without its '+') into
// `argv` using `buffer` for the words, and returns the number of arguments:
// with `use_initscript` the wrapper /etc/initscript run by /bin/sh with the
// entry's id, levels, action keyword and `text`; else, when `text` holds a
// shell metacharacter, /bin/sh -c "exec <text>"; else the words of `text`
// (at most 14, split at blanks, ended by '#'). Reads nothing but its
// arguments.
int split_command(const service_entry *entry, const char *text, int use_initscript,
                  char *(&argv)[ARGV_SLOTS], char (&buffer)[ARGV_BUFFER_SIZE]);
// split_command with the wrapper used when /etc/initscript is readable and
// the run level is not S.
int build_argv(const service_entry *entry, const char *text, char *(&argv)[ARGV_SLOTS],
               char (&buffer)[ARGV_BUFFER_SIZE]);

// ---- Start policy ----------------------------------------------------------
// One walk of entry_list: starts what the current run level wants, stops at
// an entry the supervisor waits for, resets entries outside the level.
void start_pass();
void start_entry(service_entry *entry);

// ---- Child environment -----------------------------------------------------
// Heap copy through alloc_or_wait; never null.
char *dup_string(const char *text);
// Frees every string of a null-terminated array, then the array.
void free_env(char **env);
// The supervisor's environment, the INIT_ variables and, when `with_levels`
// is non-zero, RUNLEVEL, PREVLEVEL, CONSOLE and INIT_VERSION.
char **build_child_env(int with_levels);
// Applies the NAME=value assignments and NAME removals of a request's data.
void set_extra_env(const char *data, int size);
