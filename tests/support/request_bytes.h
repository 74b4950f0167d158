// Control channel requests built by hand from the documented layout, shared
// by the unit tests of the channel and the sandbox tests that write to the
// real FIFO: 384 bytes in host byte order, the magic 0x03091969 at 0 (bytes
// 69 19 09 03 on a little-endian host), opcode at 4, level at 8, delay at
// 12, data from 16.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace test_requests {

constexpr size_t REQUEST_SIZE = 384;
constexpr size_t DATA_OFFSET = 16;
constexpr size_t DATA_SIZE = 368;
constexpr uint32_t REQUEST_MAGIC = 0x03091969;

inline void put_int32(std::string &wire, size_t at, int32_t value) {
    uint32_t bits = (uint32_t)value;
    unsigned char bytes[4];
    memcpy(bytes, &bits, 4);   // host order, as the supervisor reads it
    for (int i = 0; i < 4; i++) wire[at + i] = (char)bytes[i];
}

// `data` goes `data_at` bytes into the data area.
inline std::string request_bytes(int32_t opcode, int32_t level = 0, int32_t delay = 0,
                                 const std::string &data = std::string(), size_t data_at = 0) {
    std::string wire(REQUEST_SIZE, '\0');
    put_int32(wire, 0, (int32_t)REQUEST_MAGIC);
    put_int32(wire, 4, opcode);
    put_int32(wire, 8, level);
    put_int32(wire, 12, delay);
    wire.replace(DATA_OFFSET + data_at, data.size(), data);
    return wire;
}

}  // namespace test_requests
