// The request record on the wire, against bytes laid out by hand from the
// documented offsets: nothing here is derived from control_request itself.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "control/control.h"
#include "tests/support/control_support.h"

using namespace control_test;

namespace {

// Returns the record as a string of WIRE_SIZE bytes. The length is given explicitly, since the
// record is full of NUL bytes that would otherwise cut it short.
std::string packed(const control_request &request) {
    unsigned char wire[WIRE_SIZE];
    memset(wire, 0xEE, sizeof wire);   // every byte must be written
    pack_request(&request, wire);
    return std::string(reinterpret_cast<char *>(wire), sizeof wire);
}

// The string must hold at least WIRE_SIZE bytes, because unpack_request is given no length.
control_request unpacked(const std::string &wire) {
    control_request request;
    // A field that is skipped while unpacking keeps 0x5A in each byte and fails its check, which a
    // zeroed struct would hide.
    memset(&request, 0x5A, sizeof request);
    unpack_request(reinterpret_cast<const unsigned char *>(wire.data()), &request);
    return request;
}

control_request blank_request() {
    control_request request;
    // Clears the data area as well, so each test fills in just the bytes it cares about and the
    // rest must arrive as zero.
    memset(&request, 0, sizeof request);
    request.magic = CONTROL_MAGIC;
    return request;
}

}  // namespace

TEST(ControlRequest, PackLaysEveryFieldAtItsOffset) {
    if (!host_is_little_endian()) GTEST_FAIL() << "cannot run here: expected bytes are written for a little-endian host";
    struct pack_case {
        const char *name;
        int32_t opcode, level, delay;
        std::string data;
        // Offset within the data area, not within the whole record.
        size_t data_at;
    };
    const pack_case cases[] = {
        {"level 5, delay 30", REQ_SET_LEVEL, '5', 30, "", 0},
        {"negative level and delay", REQ_SET_LEVEL, -23, -1, "", 0},
        {"variables", REQ_SET_ENV, 0, 0, std::string("INIT_A=1\0INIT_B=2\0\0", 19), 0},
        {"console path", REQ_SET_CONSOLE, 0, 0, "/dev/tty9", 240},
        {"last data byte", REQ_POWER_OK, 0, 0x01020304, "\x7f", 367},
    };
    for (const pack_case &c : cases) {
        SCOPED_TRACE(c.name);
        control_request request = blank_request();
        request.opcode = c.opcode;
        request.level = c.level;
        request.delay = c.delay;
        // The offset and the length together must stay within 368 bytes: 240 + 9 = 249 for the
        // console path and 367 + 1 = 368 for the last byte. No terminator is copied; the zeroed
        // request supplies it.
        memcpy(request.data + c.data_at, c.data.data(), c.data.size());
        EXPECT_EQ(packed(request), wire_record(c.opcode, c.level, c.delay, c.data, c.data_at));
    }
}

// Spelled out byte by byte without wire_record, so a mistake in that helper cannot hide one in
// pack_request.
TEST(ControlRequest, MagicAndOpcodeBytesAsOtherProgramsWriteThem) {
    if (!host_is_little_endian()) GTEST_FAIL() << "cannot run here: expected bytes are written for a little-endian host";
    control_request request = blank_request();
    request.opcode = REQ_SET_CONSOLE;
    // As a signed char 0xE9 is -23, which widens to FF FF FF E9 and is stored lowest byte first as
    // E9 FF FF FF.
    request.level = (signed char)0xE9;
    std::string wire = packed(request);
    const unsigned char head[16] = {0x69, 0x19, 0x09, 0x03, 0x39, 0x30, 0x00, 0x00,
                                    0xE9, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(wire.substr(0, 16), std::string(reinterpret_cast<const char *>(head), 16));
    EXPECT_EQ(wire.substr(16), std::string(368, '\0'));
}

TEST(ControlRequest, UnpackReadsHandBuiltBytes) {
    if (!host_is_little_endian()) GTEST_FAIL() << "cannot run here: hand-built bytes are little-endian";
    std::string wire(WIRE_SIZE, '\0');
    const unsigned char head[16] = {0x69, 0x19, 0x09, 0x03, 0x01, 0x00, 0x00, 0x00,
                                    0x73, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    memcpy(&wire[0], head, sizeof head);
    // Data starts after the 16 bytes of the four header fields. Index 16 is therefore data byte 0,
    // 256 is byte 240 and 383 is byte 367, the last one.
    wire[16] = char(0xAA);
    wire.replace(256, 9, "/dev/tty9");
    wire[383] = char(0x55);

    control_request request = unpacked(wire);
    EXPECT_EQ(request.magic, 0x03091969u);
    EXPECT_EQ(request.opcode, REQ_SET_LEVEL);
    EXPECT_EQ(request.level, 's');
    EXPECT_EQ(request.delay, 0x01020304);
    // The cast is needed where char is signed, as 0xAA would then compare as -86.
    EXPECT_EQ((unsigned char)request.data[0], 0xAA);
    EXPECT_STREQ(request.data + CONTROL_CONSOLE_OFFSET, "/dev/tty9");
    EXPECT_EQ((unsigned char)request.data[367], 0x55);
    // Nothing from the header or the console path may spill into bytes 1 to 239.
    for (int i = 1; i < CONTROL_CONSOLE_OFFSET; i++) ASSERT_EQ(request.data[i], 0) << "data byte " << i;
}

// -300 is 0xFFFFFED4 and lies on the wire as D4 FE FF FF. The opcode 7 is handed through as well,
// without being judged here.
TEST(ControlRequest, UnpackSignExtendsNegativeFields) {
    if (!host_is_little_endian()) GTEST_FAIL() << "cannot run here: hand-built bytes are little-endian";
    control_request request = unpacked(wire_record(7, -1, -300));
    EXPECT_EQ(request.opcode, 7);
    EXPECT_EQ(request.level, -1);
    EXPECT_EQ(request.delay, -300);
    // A foreign magic comes through as it is, for the server to reject.
    std::string foreign = wire_record(REQ_SET_LEVEL, '3');
    // Byte 3 is the highest byte of the magic, so 03 becoming 04 turns 0x03091969 into 0x04091969.
    foreign[3] = 0x04;
    EXPECT_EQ(unpacked(foreign).magic, 0x04091969u);
}
