// The pure rules about entries and levels.
#include <cstring>

#include "base/rules.h"

// Levels in which demand-activated entries stay idle: the boot stages and
// single-user mode.
constexpr char NO_DEMAND_LEVELS[] = "#*Ss";

// strchr also finds the terminating NUL, so zero needs its own test.
int is_default_level(int c) { return c != 0 && strchr(LEVEL_ALPHABET, c) != nullptr; }

const service_entry *find_initdefault(const service_entry *list) {
    for (const service_entry *e = list; e; e = e->next)
        if (e->action == ACT_INITDEFAULT) return e;
    return nullptr;
}

int initdefault_level(const char *levels) {
    int highest = 0;
    for (int i = 0; i < LEVELS_SIZE && levels[i]; i++) {
        // Bytes from 0x80 up turn negative here and never beat the initial 0; in "35S", S (83)
        // beats 5 (53).
        int c = (signed char)levels[i];
        if (c > highest) highest = c;
    }
    return highest > 0 ? fold_level(highest) : 0;
}

int entry_wanted(const char *levels, int demanded, char level) {
    return level_listed(levels, level) || (demanded && !level_listed(NO_DEMAND_LEVELS, level));
}

int demand_selects(const char *levels, int letter) {
    // 'B' gives 66 - 65 + 97 = 98, 'b'; a letter passed in lower case stays so and matches only
    // lower case.
    int lower = letter >= 'A' && letter <= 'Z' ? letter - 'A' + 'a' : letter;
    return level_listed(levels, (char)letter) || level_listed(levels, (char)lower);
}
