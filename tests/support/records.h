// Login accounting records (utmp and wtmp) as the C library lays them out,
// read and built field by field at their offsets, so a layout mistake in the
// code under test cannot hide behind a shared struct definition.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/host_files.h"

namespace test_records {

constexpr size_t RECORD_SIZE = 384;
// The record types the tests look for, by their numbers in the C library's
// layout (RUN_LVL, BOOT_TIME, INIT_PROCESS and DEAD_PROCESS of <utmp.h>).
constexpr int RUN_LVL_RECORD = 1, BOOT_RECORD = 2, INIT_RECORD = 5, DEAD_RECORD = 8;
constexpr size_t TYPE_AT = 0;           // int16
constexpr size_t PID_AT = 4;            // int32
constexpr size_t LINE_AT = 8, LINE_SIZE = 32;
constexpr size_t ID_AT = 40, ID_SIZE = 4;
constexpr size_t USER_AT = 44, USER_SIZE = 32;
constexpr size_t HOST_AT = 76, HOST_SIZE = 256;
constexpr size_t SECONDS_AT = 340;      // int32
constexpr size_t MICROSECONDS_AT = 344; // int32

// The text fields hold the bytes up to the first NUL (the whole field when
// it has none); `raw` keeps the record exactly as stored.
struct account_record {
    int type = 0;
    int pid = 0;
    std::string line, id, user, host;
    int32_t seconds = 0, microseconds = 0;
    std::string raw;
};

inline int32_t get_i32(const std::string &raw, size_t at) {
    int32_t value;
    memcpy(&value, raw.data() + at, sizeof value);
    return value;
}

inline std::string field_text(const std::string &raw, size_t at, size_t size) {
    return std::string(raw.c_str() + at, strnlen(raw.c_str() + at, size));
}

// The field's bytes as stored, NUL padding included.
inline std::string field_bytes(const account_record &r, size_t at, size_t size) { return r.raw.substr(at, size); }

// `raw` is one whole record.
inline account_record parse_record(const std::string &raw) {
    account_record r;
    int16_t type;
    memcpy(&type, raw.data() + TYPE_AT, sizeof type);
    r.type = type;
    r.pid = get_i32(raw, PID_AT);
    r.line = field_text(raw, LINE_AT, LINE_SIZE);
    r.id = field_text(raw, ID_AT, ID_SIZE);
    r.user = field_text(raw, USER_AT, USER_SIZE);
    r.host = field_text(raw, HOST_AT, HOST_SIZE);
    r.seconds = get_i32(raw, SECONDS_AT);
    r.microseconds = get_i32(raw, MICROSECONDS_AT);
    r.raw = raw;
    return r;
}

// The whole records in `bytes` from record `from` on; a partial record at
// the end (one being written while a sandbox test looks) is left out.
inline std::vector<account_record> parse_records(const std::string &bytes, size_t from = 0) {
    std::vector<account_record> records;
    for (size_t at = from * RECORD_SIZE; at + RECORD_SIZE <= bytes.size(); at += RECORD_SIZE)
        records.push_back(parse_record(bytes.substr(at, RECORD_SIZE)));
    return records;
}

inline std::vector<account_record> read_records(const std::string &path, size_t from = 0) {
    return parse_records(read_host_file(path), from);
}

// For files nothing writes to any more: a partial record is a failure.
inline std::vector<account_record> read_whole_records(const std::string &path) {
    std::string bytes = read_host_file(path);
    EXPECT_EQ(bytes.size() % RECORD_SIZE, 0u) << path << " is not a whole number of records";
    return parse_records(bytes);
}

inline size_t record_count(const std::string &path) { return read_host_file(path).size() / RECORD_SIZE; }

// ---- Filters ------------------------------------------------------------------
inline std::vector<account_record> of_type(const std::vector<account_record> &records, int type) {
    std::vector<account_record> found;
    for (const account_record &r : records)
        if (r.type == type) found.push_back(r);
    return found;
}

inline std::vector<account_record> records_of_type(const std::string &path, int type) {
    return of_type(read_records(path), type);
}

// The records of one id and type, in file order.
inline std::vector<account_record> records_of(const std::string &path, const std::string &id, int type) {
    std::vector<account_record> found;
    for (const account_record &r : read_records(path))
        if (r.id == id && r.type == type) found.push_back(r);
    return found;
}

// ---- Building ------------------------------------------------------------------
// One record as the C library would store it, built byte by byte.
inline std::string record_bytes(int type, int pid, const std::string &line, const std::string &id,
                                const std::string &user) {
    std::string raw(RECORD_SIZE, '\0');
    int16_t t = (int16_t)type;
    memcpy(&raw[TYPE_AT], &t, sizeof t);
    int32_t p = pid;
    memcpy(&raw[PID_AT], &p, sizeof p);
    raw.replace(LINE_AT, line.size(), line);
    raw.replace(ID_AT, id.size(), id);
    raw.replace(USER_AT, user.size(), user);
    return raw;
}

}  // namespace test_records
