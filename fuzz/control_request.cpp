// Feeds arbitrary records to the request decoder and the variable store,
// as any local program writing to the control FIFO might.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "control/control.h"
#include "table/table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    unsigned char wire[CONTROL_REQUEST_SIZE] = {};
    memcpy(wire, data, size < sizeof wire ? size : sizeof wire);
    control_request request;
    unpack_request(wire, &request);
    unsigned char again[CONTROL_REQUEST_SIZE];
    pack_request(&request, again);
    if (memcmp(wire, again, sizeof wire) != 0) abort();
    set_extra_env(request.data, CONTROL_DATA_SIZE);
    int used = 0;
    for (char *slot : extra_env) {
        if (!slot) continue;
        used++;
        if (strncmp(slot, "INIT_", 5) != 0 || !strchr(slot, '=')) abort();
    }
    if (used > EXTRA_ENV_SLOTS) abort();
    return 0;
}
