// Temporary: replaced piece by piece as the real code lands.
#include "control/control.h"
#include "core/core.h"
#include <cstring>
#include <cstdlib>
// The request is ignored: each one packs to the same CONTROL_REQUEST_SIZE zero bytes, which wire
// must have room for.
void pack_request(const control_request *, unsigned char *wire) { memset(wire, 0, CONTROL_REQUEST_SIZE); }
void unpack_request(const unsigned char *, control_request *r) { memset(r, 0, sizeof *r); }
void serve_control_channel(void) { pause_for_signal(); }
void apply_level_request(int) {}
int change_level(int) { return 0; }
void boot_transition(void) {}
int get_default_level(void) { return 'S'; }
int ask_operator_level(void) { return 'S'; }
int run_client(const char *, int, char **) { return 1; }
// Reports failure and leaves the request unwritten, so a caller must not read it after the 1.
int build_client_request(const char *, int, char **, control_request *) { return 1; }
void print_usage(const char *) { exit(1); }
