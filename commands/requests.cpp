// Requests to pid 1, built as the client builds them and sent through its
// writer, so the commands and the client agree to the byte.
#include <cstring>

#include "commands/commands.h"
#include "protocol/request.h"

static void empty_request(control_request *request) {
    memset(request, 0, sizeof *request);
    request->magic = CONTROL_MAGIC;
}

int request_level(const char *progname, char level, int delay) {
    control_request request;
    empty_request(&request);
    request.opcode = REQ_SET_LEVEL;
    request.level = (signed char)level;
    request.delay = delay;
    return send_request(progname, &request);
}

std::string halt_choice(down_action action) {
    if (action == DOWN_RESTART) return "";
    return std::string(HALT_VARIABLE) + "=" + (action == DOWN_HALT ? HALT_VALUE_HALT : HALT_VALUE_POWER_OFF);
}

int request_power(const char *progname, down_action action, int delay) {
    std::string choice = halt_choice(action);
    if (!choice.empty() && request_variable(progname, choice) != 0) return 1;
    return request_level(progname, down_action_level(action), delay);
}

int request_variable(const char *progname, const std::string &assignment) {
    control_request request;
    empty_request(&request);
    // The string, its NUL and the NUL that ends the list.
    if (assignment.empty() || assignment.size() + 2 > (size_t)CONTROL_DATA_SIZE) return 1;
    request.opcode = REQ_SET_ENV;
    memcpy(request.data, assignment.data(), assignment.size());
    return send_request(progname, &request);
}
