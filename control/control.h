// Run levels and the control channel: the 384-byte request record of
// /dev/initctl, the server that carries requests out, run-level changes, the
// boot-time stages and the client that the same executable becomes when it
// is not pid 1.
#pragma once

#include <cstdint>

#include "protocol/request.h"

// The request record, its codec and its writer live in protocol/.
constexpr int CONTROL_FD = 10;

// ---- Channel server -------------------------------------------------------------------
// Keeps /dev/initctl open on descriptor 10 (re-creating or re-opening it when
// it was removed or replaced), waits at most 5 seconds for a record and
// carries it out. Returns after a level, power or console request, a time
// out or a signal; variable requests and rejected records do not end the call.
// A console request whose path has no NUL before the end of the record is
// ignored (the override stays as it was). A request that closed the channel
// (a re-exec that did not take place) has it opened again before the call
// returns. Every wait and pause ends at once when a caught signal is
// already pending.
void serve_control_channel();
// Carries out what one read of the channel returned: `got` bytes at `bytes`
// (only a whole CONTROL_REQUEST_SIZE record with the magic is taken).
// Returns 1 after a level, power or console request, which end the server's
// call, and 0 after a variable request or a rejected record, after which it
// serves on. The server hands it every read; fuzzing drives it directly.
int handle_control_read(const unsigned char *bytes, int got);

// ---- Run-level change ------------------------------------------------------------------
// Applies a level request as it came in the record: ignores the current
// level, changes level (or re-reads, activates demand entries, re-executes),
// then re-reads the table against the new level. During the boot stages
// ('#', '*') a change to a level (0-9, S) is held instead, the latest one
// with its kill delay, and carried out by apply_held_level_request; the
// other requests are carried out at once. A change carried out at once
// drops any held one, which is older.
void apply_level_request(int level);
// Carries out the held level request, if any, once run_level has left the
// boot stages; called when the boot stage ends.
void apply_held_level_request();
// Decides, logs and records the change; returns the new run level, the old
// one when it does not change, or 'U' for a re-exec request.
int change_level(int level);

// ---- Boot-time transitions ---------------------------------------------------------------
// Moves '#' to '*' or 'S', '*' to the default level, ends single-user mode
// and waits on the channel in an idle level.
void boot_transition();
// The level entered when the boot stage ends; set when the '#' stage ends
// and whenever single-user mode ends. 0 until then.
extern int target_level;
// Set whenever a level is entered here (initially 1): the next idle pass of
// an ordinary level logs "no more processes left in this runlevel" once.
extern int warn_when_idle;
// The initdefault level, or the operator's answer.
int get_default_level();
// Prompts "\nEnter runlevel: " on the console until a valid answer comes
// (one of "0123456789S", lower case folded); "S" when the console cannot be
// opened or is no terminal (logged "%s is not a terminal: ..."). A terminal
// that answers every read with end of file or an error is asked about once
// a second.
int ask_operator_level();

// ---- Client ----------------------------------------------------------------------------------
// Sends one request built from the command line; returns the exit status
// (0 written, 1 not), or ends the process with status 1 on a bad command
// line. Gives up after 3 seconds when nobody reads the channel.
int run_client(const char *progname, int argc, char **argv);
// Builds the request from the command line (getopt "t:e:") without sending
// it; "-t" sets kill_delay, which a level request carries as its delay.
// Returns 0, or 1 after writing the usage line or the -e size message to
// stderr. Starts the option parser afresh, so it may be called repeatedly.
int build_client_request(const char *progname, int argc, char **argv, control_request *request);
[[noreturn]] void print_usage(const char *progname);
