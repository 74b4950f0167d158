// The machine's last act: the shutdown record and the kernel call.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/reboot.h>

#include "down/down.h"
#include "protocol/accounting.h"
#include "protocol/request.h"

int down_reboot_command(down_action action) {
    switch (action) {
    case DOWN_HALT: return RB_HALT_SYSTEM;
    case DOWN_POWER_OFF: return RB_POWER_OFF;
    case DOWN_RESTART: break;
    }
    return RB_AUTOBOOT;
}

// Every word said of an action, in one place, by the order of down_action.
struct action_words {
    const char *name, *ongoing, *warned;
    char level;
};
constexpr action_words WORDS[] = {
    {"halt", "halting", "halt", '0'},
    {"power off", "powering off", "power off", '0'},
    {"restart", "restarting", "reboot", '6'},
};
static_assert(DOWN_HALT == 0 && DOWN_POWER_OFF == 1 && DOWN_RESTART == 2, "WORDS follows down_action");

static const action_words &words_of(down_action action) {
    return WORDS[action == DOWN_HALT ? 0 : action == DOWN_POWER_OFF ? 1 : 2];
}

const char *down_action_name(down_action action) { return words_of(action).name; }
const char *down_action_ongoing(down_action action) { return words_of(action).ongoing; }
const char *down_action_warned(down_action action) { return words_of(action).warned; }
char down_action_level(down_action action) { return words_of(action).level; }

down_action down_level0_action(const char *halt_value) {
    return halt_value && strcmp(halt_value, HALT_VALUE_HALT) == 0 ? DOWN_HALT : DOWN_POWER_OFF;
}

int down_power(down_report report, down_action action) {
    reboot(down_reboot_command(action));
    // Only a refusal comes back: on success the kernel ends the machine,
    // or the namespace.
    char line[160];
    snprintf(line, sizeof line, "the kernel refused to %s: %s", down_action_name(action), strerror(errno));
    report(line);
    return 1;
}
