// Temporary: replaced piece by piece as the real code lands.
#include "handover/handover.h"
#include <unistd.h>
// Carries no state across: write_state and read_state only close the descriptor they own, and
// re_exec returns at once, meaning no re-exec took place.
const char state_signature[] = "12567362";
const name_code state_tags[] = {{nullptr, 0}};
const name_code flag_names[] = {{nullptr, 0}};
void write_state(int fd) { close(fd); }
int read_state(int fd) { close(fd); return -1; }
int read_state_tag(FILE *) { return -1; }
// The terminator is stored whatever the size argument says, so b must hold at least one byte.
int read_state_value(FILE *, char *b, int) { b[0] = 0; return 0; }
int skip_state_line(FILE *) { return 0; }
extern "C" void re_exec(void) {}
int open_state_pipe(int) { return -1; }
int state_pipe_ready(int) { return 0; }
