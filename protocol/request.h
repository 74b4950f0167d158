// The 384-byte request record of /dev/initctl, its codec and its writer:
// what pid 1's client and the companion commands send and pid 1 reads.
// This folder is the small library that pid 1, its client, the commands,
// the admin tool and the init-script runner share; it uses nothing of the
// supervisor.
#pragma once

#include <cstdint>

// ---- Request record (request.cpp) -------------------------------------------------
// On the wire (host byte order, 384 bytes):
//   offset   0  magic   uint32  CONTROL_MAGIC
//   offset   4  opcode  int32   REQ_*
//   offset   8  level   int32   level character (REQ_SET_LEVEL)
//   offset  12  delay   int32   TERM-to-KILL seconds (level and power requests)
//   offset  16  data    368 bytes: variable list (REQ_SET_ENV), or the console
//                       path at data offset 240 (REQ_SET_CONSOLE)
constexpr uint32_t CONTROL_MAGIC = 0x03091969;
constexpr int CONTROL_REQUEST_SIZE = 384;
constexpr int CONTROL_DATA_SIZE = 368;
constexpr int CONTROL_MAGIC_OFFSET = 0;
constexpr int CONTROL_OPCODE_OFFSET = 4;
constexpr int CONTROL_LEVEL_OFFSET = 8;
constexpr int CONTROL_DELAY_OFFSET = 12;
constexpr int CONTROL_DATA_OFFSET = 16;
constexpr int CONTROL_CONSOLE_OFFSET = 240;   // within data; record offset 256
static_assert(CONTROL_DATA_OFFSET + CONTROL_DATA_SIZE == CONTROL_REQUEST_SIZE,
              "the data area closes the record");
static_assert(CONTROL_DATA_OFFSET + CONTROL_CONSOLE_OFFSET == 256,
              "the console path starts at record offset 256");

// The longest wait between TERM and KILL that a request, the client or a
// command may ask for.
constexpr int KILL_DELAY_MAX = 300;
// The wait pid 1 starts with, and the commands ask for without -t.
constexpr int KILL_DELAY_DEFAULT = 5;

enum {
    REQ_SET_LEVEL = 1,
    REQ_POWER_FAIL = 2,
    REQ_POWER_FAIL_NOW = 3,
    REQ_POWER_OK = 4,
    REQ_SET_ENV = 6,
    REQ_SET_CONSOLE = 12345,
};

constexpr char CONTROL_PATH[] = "/dev/initctl";

// The record as the program handles it; it reaches the wire only through
// pack_request and unpack_request, field by field at the offsets above.
struct control_request {
    uint32_t magic;
    int32_t opcode;
    int32_t level;
    int32_t delay;
    char data[CONTROL_DATA_SIZE];
};

void pack_request(const control_request *request, unsigned char *wire);
void unpack_request(const unsigned char *wire, control_request *request);

// ---- Sending (send.cpp) ---------------------------------------------------------------
// Writes one built request to /dev/initctl with a 3-second time-out and
// the client's messages ("%s: " with `progname`, then the time-out or the
// system error text); 0 when all 384 bytes went out, else 1.
int send_request(const char *progname, const control_request *request);

// ---- The level-0 choice ----------------------------------------------------------------
// The run-time variable that tells the way down of level 0 whether to halt
// or to power off, and its two values (anything but HALT powers off).
constexpr char HALT_VARIABLE[] = "INIT_HALT";
constexpr char HALT_VALUE_HALT[] = "HALT";
constexpr char HALT_VALUE_POWER_OFF[] = "POWEROFF";
