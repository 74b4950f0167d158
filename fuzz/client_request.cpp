// The client's command-line parsing and record building: the input is the
// argument vector, its words separated by NUL bytes. Whatever it holds, the
// record built is one the server accepts as it is meant, or none is built.
#include <cstring>

#include "base/state.h"
#include "control/control.h"
#include "fuzz/fuzz_world.h"

constexpr char CLIENT_LEVELS[] = "0123456789SsQqAaBbCcUu";
constexpr int CLIENT_ARGS = 64;

int fuzz_client_request(const uint8_t *data, size_t size) {
    // getopt and the usage line talk on stderr; the sanitizers do not use it.
    static FILE *quiet = fopen("/dev/null", "w");
    if (quiet) stderr = quiet;
    if (size > 4096) size = 4096;
    char text[4097];
    memcpy(text, data, size);
    text[size] = '\0';
    char *argv[CLIENT_ARGS + 2];
    int argc = 0;
    argv[argc++] = const_cast<char *>("init");
    for (size_t at = 0; at <= size && argc < CLIENT_ARGS;) {
        argv[argc++] = text + at;
        at += strlen(text + at) + 1;
    }
    argv[argc] = nullptr;

    kill_delay = 5;
    control_request request;
    memset(&request, 0x55, sizeof request);
    int result = build_client_request("init", argc, argv, &request);
    if (result != 0 && result != 1) abort();
    if (result == 0) {
        if (request.magic != CONTROL_MAGIC) abort();
        if (request.opcode == REQ_SET_LEVEL) {
            if (request.level == 0 || !strchr(CLIENT_LEVELS, request.level)) abort();
            if (request.delay != kill_delay) abort();
        } else if (request.opcode == REQ_SET_ENV) {
            // The list ends with an empty string inside the data area.
            int ended = 0;
            for (int i = 0; i + 1 < CONTROL_DATA_SIZE; i++)
                if (request.data[i] == 0 && (i == 0 || request.data[i + 1] == 0)) {
                    ended = 1;
                    break;
                }
            if (!ended) abort();
        } else {
            abort();
        }
        unsigned char wire[CONTROL_REQUEST_SIZE];
        pack_request(&request, wire);
        control_request again;
        unpack_request(wire, &again);
        if (memcmp(&again, &request, sizeof request) != 0) abort();
    }
    return 0;
}

#ifdef VELMORA_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_client_request(data, size); }
#endif
