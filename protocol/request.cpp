// The request record of /dev/initctl. Other programs write these bytes
// too, so the layout is fixed on the wire and never taken from how the
// compiler happens to lay out control_request.
#include <cstring>

#include "protocol/request.h"

// Each field fills exactly the gap up to the next offset, and the data area
// closes the record: no byte of the 384 is left to chance.
static_assert(CONTROL_MAGIC_OFFSET == 0, "magic opens the record");
static_assert(CONTROL_OPCODE_OFFSET == CONTROL_MAGIC_OFFSET + sizeof(control_request::magic),
              "opcode follows magic");
static_assert(CONTROL_LEVEL_OFFSET == CONTROL_OPCODE_OFFSET + sizeof(control_request::opcode),
              "level follows opcode");
static_assert(CONTROL_DELAY_OFFSET == CONTROL_LEVEL_OFFSET + sizeof(control_request::level),
              "delay follows level");
static_assert(CONTROL_DATA_OFFSET == CONTROL_DELAY_OFFSET + sizeof(control_request::delay),
              "data follows delay");
static_assert(sizeof(control_request::data) == CONTROL_DATA_SIZE, "data holds 368 bytes");
static_assert(CONTROL_DATA_OFFSET + CONTROL_DATA_SIZE == CONTROL_REQUEST_SIZE,
              "the record is 384 bytes");
static_assert(CONTROL_REQUEST_SIZE == 384, "the record is 384 bytes");
static_assert(sizeof(control_request::magic) == 4 && sizeof(control_request::opcode) == 4 &&
                  sizeof(control_request::level) == 4 && sizeof(control_request::delay) == 4,
              "the integers are 32 bits wide");

void pack_request(const control_request *request, unsigned char *wire) {
    memset(wire, 0, CONTROL_REQUEST_SIZE);
    memcpy(wire + CONTROL_MAGIC_OFFSET, &request->magic, sizeof request->magic);
    memcpy(wire + CONTROL_OPCODE_OFFSET, &request->opcode, sizeof request->opcode);
    memcpy(wire + CONTROL_LEVEL_OFFSET, &request->level, sizeof request->level);
    memcpy(wire + CONTROL_DELAY_OFFSET, &request->delay, sizeof request->delay);
    memcpy(wire + CONTROL_DATA_OFFSET, request->data, CONTROL_DATA_SIZE);
}

void unpack_request(const unsigned char *wire, control_request *request) {
    memset(request, 0, sizeof *request);
    memcpy(&request->magic, wire + CONTROL_MAGIC_OFFSET, sizeof request->magic);
    memcpy(&request->opcode, wire + CONTROL_OPCODE_OFFSET, sizeof request->opcode);
    memcpy(&request->level, wire + CONTROL_LEVEL_OFFSET, sizeof request->level);
    memcpy(&request->delay, wire + CONTROL_DELAY_OFFSET, sizeof request->delay);
    memcpy(request->data, wire + CONTROL_DATA_OFFSET, CONTROL_DATA_SIZE);
}
