// Rules about entries and levels that read nothing but their arguments and
// change nothing: pid 1 applies them to its live list, the admin tool to the
// table it checks, and both get the same answers.
#pragma once

#include <cstdint>

#include "base/state.h"

// The levels a boot may enter and an operator may answer at the prompt.
constexpr char LEVEL_ALPHABET[] = "0123456789S";

// True for a character of LEVEL_ALPHABET (never for NUL).
int is_default_level(int c);

// The first initdefault entry of `list`, or null.
const service_entry *find_initdefault(const service_entry *list);

// The level an initdefault entry's `levels` name: their highest character,
// folded to upper case; 0 when they name none (empty, or only characters
// at or below 0). The caller checks the result with is_default_level.
int initdefault_level(const char *levels);

// Whether an entry whose levels are `levels` is wanted at `level`: listed
// there, or marked on demand (`demanded` non-zero) outside the boot stages
// and single-user mode.
int entry_wanted(const char *levels, int demanded, char level);

// Whether a demand request for `letter` ('A', 'B' or 'C') selects an entry
// whose levels are `levels`: they hold the letter in either case.
int demand_selects(const char *levels, int letter);

// ---- Start classes ------------------------------------------------------------
// How start_entry treats an action: wait for its process, start it once per
// level, restart it whenever it ends, or never start it.
enum start_class {
    START_NEVER = 0,
    START_WAIT = 1,
    START_ONCE = 2,
    START_RESPAWN = 3,
};

constexpr int action_class(int code) {
    switch (code) {
    case ACT_WAIT:
    case ACT_BOOTWAIT:
    case ACT_POWERWAIT:
    case ACT_POWEROKWAIT:
    case ACT_CTRLALTDEL:
    case ACT_SYSINIT:
    case ACT_POWERFAILNOW:
        return START_WAIT;
    case ACT_ONCE:
    case ACT_BOOT:
    case ACT_POWERFAIL:
    case ACT_KBREQUEST:
        return START_ONCE;
    case ACT_RESPAWN:
    case ACT_ONDEMAND:
        return START_RESPAWN;
    default:
        return START_NEVER;
    }
}

// The class masks, which start_entry tests, and action_class agree on every
// code a mask bit can stand for.
constexpr bool classes_match_masks() {
    for (int code = 0; code < 32; code++) {
        uint32_t bit = 1u << code;
        int by_mask = (bit & WAIT_CLASS)      ? START_WAIT
                      : (bit & ONCE_CLASS)    ? START_ONCE
                      : (bit & RESPAWN_CLASS) ? START_RESPAWN
                                              : START_NEVER;
        if (by_mask != action_class(code)) return false;
    }
    return (WAIT_CLASS & ONCE_CLASS) == 0 && (WAIT_CLASS & RESPAWN_CLASS) == 0 &&
           (ONCE_CLASS & RESPAWN_CLASS) == 0;
}
static_assert(classes_match_masks(), "action_class and the class masks disagree");
