// Re-exec in place: the tagged state stream that carries the supervisor's
// state to its new program image, and the procedure that hands it over on
// descriptor 11 while pid 1 executes the new image.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>

#include "base/state.h"

constexpr int STATE_FD = 11;
extern const char state_signature[];   // "12567362", 8 characters, no NUL
constexpr char STATE_IDENT[] = "velmora-2.86";

// ---- State stream -----------------------------------------------------------------
// Tag codes: positive for framing and record fields, negative for globals,
// 0 for an unknown tag, -1 for the end of input.
enum {
    TAG_END_OF_INPUT = -1,
    TAG_UNKNOWN = 0,
    TAG_VER = 1,
    TAG_END = 2,
    TAG_REC = 3,
    TAG_EOR = 4,
    TAG_LEV = 5,
    TAG_FL = 6,
    TAG_AC = 7,
    TAG_CMD = 8,
    TAG_PID = 9,
    TAG_EXS = 10,
    TAG_RL = -2,
    TAG_TL = -3,
    TAG_PL = -4,
    TAG_SI = -5,
    TAG_WR = -6,
    TAG_WU = -7,
    TAG_ST = -8,
    TAG_DB = -9,
};
extern const name_code state_tags[];
extern const name_code flag_names[];   // "RU" "DE" "XD" "WT"

// The pending-signal bits whose deferred work the main loop does, and so
// clears. The reader keeps only these from "-SI": any other bit would never
// clear, and with a bit pending the loop never sleeps nor serves the FIFO.
constexpr uint32_t RESTORABLE_SIGNALS = (1u << SIGHUP) | (1u << SIGINT) | (1u << SIGUSR1) | (1u << SIGALRM) |
                                        (1u << SIGCHLD) | (1u << SIGWINCH) | (1u << SIGPWR);

// 1 when `pid` is above 1 and names a child of this process, running or
// ended but not yet collected; nothing is collected by the test.
int pid_is_own_child(int pid);

// Writes the whole stream (globals, then entry_list in order) and closes fd.
void write_state(int fd);
// Bounds of reading the stream: past either, the stream is dropped.
constexpr int STATE_READ_SECONDS = 5;
constexpr size_t STATE_READ_BYTES = size_t{64} << 20;
// Rebuilds entry_list and the globals from the stream and closes fd.
// Returns 0 when the stream ended with "END", -1 otherwise; records and
// globals read before a failure stay in place, except when the stream did
// not end within STATE_READ_SECONDS or ran past STATE_READ_BYTES: then it
// logs so, frees every record read and leaves entry_list empty, as after a
// stream that restored nothing. A record whose id was restored already
// (but "~~") is dropped, logged with the id as shown_id shows it. The stream may come from
// another build, so what would wedge the new image is not taken over:
// "-SI" keeps RESTORABLE_SIGNALS only, "-ST" is bounded as kill_delay is,
// unsigned values ("-SI", "EXS") with a sign are refused (their line is
// skipped), and a record keeps "RU" only when its pid is a child of this
// process (pid_is_own_child) and "WT" only together with "RU".
int read_state(int fd);
int read_state_tag(FILE *in);
int read_state_value(FILE *in, char *buffer, int size);
int skip_state_line(FILE *in);

// ---- Re-exec -------------------------------------------------------------------------
// Replaces the program image in place (levels "S12345" only); returns only
// when no re-exec took place.
extern "C" void re_exec();
// Pipe whose read end sits on `read_fd` (surviving exec) with the signature
// already written; returns the write end (close-on-exec), or -1 when no
// pipe could be made or its read end could not be put on `read_fd` (then
// no end of it is left open).
int open_state_pipe(int read_fd);
// 1 when `fd` at once delivers the 8 signature characters, else 0.
int state_pipe_ready(int fd);
