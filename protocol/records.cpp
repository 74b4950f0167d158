// Login accounting records read field by field at the offsets pid 1 writes
// them at, so the tool never depends on a struct layout of its own.
#include <cstdio>
#include <cstring>

#include "protocol/accounting.h"

constexpr size_t TYPE_AT = 0;            // int16
constexpr size_t PID_AT = 4;             // int32
constexpr size_t LINE_AT = 8, LINE_SIZE = 32;
constexpr size_t ID_AT = 40, ID_SIZE = 4;
constexpr size_t USER_AT = 44, USER_SIZE = 32;
constexpr size_t HOST_AT = 76, HOST_SIZE = 256;
constexpr size_t SECONDS_AT = 340;       // int32
constexpr size_t MICROSECONDS_AT = 344;  // int32

static int32_t get_i32(const char *record, size_t at) {
    int32_t value;
    memcpy(&value, record + at, sizeof value);
    return value;
}

static std::string get_text(const char *record, size_t at, size_t size) {
    return std::string(record + at, strnlen(record + at, size));
}

std::vector<account_record> parse_account_records(const std::string &bytes) {
    std::vector<account_record> records;
    for (size_t at = 0; at + ACCOUNT_RECORD_SIZE <= bytes.size(); at += ACCOUNT_RECORD_SIZE) {
        const char *raw = bytes.data() + at;
        account_record r;
        int16_t type;
        memcpy(&type, raw + TYPE_AT, sizeof type);
        r.type = type;
        r.pid = get_i32(raw, PID_AT);
        r.line = get_text(raw, LINE_AT, LINE_SIZE);
        r.id = get_text(raw, ID_AT, ID_SIZE);
        r.user = get_text(raw, USER_AT, USER_SIZE);
        r.host = get_text(raw, HOST_AT, HOST_SIZE);
        // The seconds are stored as 32 bits; read them unsigned so that the
        // field keeps counting past 2038.
        r.seconds = static_cast<uint32_t>(get_i32(raw, SECONDS_AT));
        r.microseconds = get_i32(raw, MICROSECONDS_AT);
        records.push_back(r);
    }
    return records;
}

int64_t record_time_us(const account_record &record) {
    return record.seconds * 1000000 + record.microseconds;
}

bool decode_run_level(int pid, char *level, char *previous) {
    int now = pid & 0xff, before = (pid >> 8) & 0xff;
    *level = (char)now;
    *previous = before >= 0x21 && before <= 0x7e ? (char)before : 'N';
    return now >= 0x21 && now <= 0x7e;
}
