// The environment of children: the run-time INIT_ variables set over the
// control channel and the builder of the arrays handed to execvp/execle.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/system.h"
#include "table/table.h"
#include "base/version.h"

extern char **environ;

constexpr char INIT_PREFIX[] = "INIT_";
constexpr int INIT_PREFIX_LENGTH = 5;
constexpr char VERSION_VARIABLE[] = "INIT_VERSION=velmora-" VELMORA_VERSION;
// "CONSOLE=" and the device path together; a longer path is cut.
constexpr int CONSOLE_VARIABLE_SIZE = 32;

char *dup_string(const char *text) {
    size_t length = strlen(text);
    char *copy = static_cast<char *>(alloc_or_wait(length + 1));
    memcpy(copy, text, length + 1);
    return copy;
}

void free_env(char **env) {
    for (char **p = env; *p; p++) free(*p);
    free(env);
}

char **build_child_env(int with_levels) {
    int count = 0;
    if (environ)
        while (environ[count]) count++;
    // Room for the copies, every run-time slot, the four state variables and
    // the closing null pointer, with a few to spare.
    char **env = static_cast<char **>(alloc_or_wait((count + 24) * sizeof(char *)));
    int at = 0;
    for (int i = 0; i < count; i++) env[at++] = dup_string(environ[i]);
    for (int slot = 0; slot < EXTRA_ENV_SLOTS; slot++)
        if (extra_env[slot]) env[at++] = dup_string(extra_env[slot]);
    if (with_levels) {
        char runlevel[] = "RUNLEVEL=x";
        char prevlevel[] = "PREVLEVEL=x";
        runlevel[sizeof runlevel - 2] = this_level;
        prevlevel[sizeof prevlevel - 2] = prev_level;
        char console[CONSOLE_VARIABLE_SIZE];
        snprintf(console, sizeof console, "CONSOLE=%s", console_device ? console_device : "");
        env[at++] = dup_string(runlevel);
        env[at++] = dup_string(prevlevel);
        env[at++] = dup_string(console);
        env[at++] = dup_string(VERSION_VARIABLE);
    }
    env[at] = nullptr;
    return env;
}

// Empties every slot that holds the variable `name` (name_length bytes).
static void remove_extra_variable(const char *name, size_t name_length) {
    for (int slot = 0; slot < EXTRA_ENV_SLOTS; slot++) {
        char *held = extra_env[slot];
        if (held && strncmp(held, name, name_length) == 0 && held[name_length] == '=') {
            free(held);
            extra_env[slot] = nullptr;
        }
    }
}

void set_extra_env(const char *data, int size) {
    if (!data || size <= 0) return;
    const char *end = data + size;
    const char *text = data;
    while (text < end && *text) {
        size_t room = static_cast<size_t>(end - text);
        size_t length = strnlen(text, room);
        // A string that runs into the end of the area was cut off; applying
        // it would mean reading past the request.
        if (length == room) return;
        if (strncmp(text, INIT_PREFIX, INIT_PREFIX_LENGTH) == 0) {
            // The name ends at the last '=', so a value may not contain one
            // without changing the name.
            const char *equals = strrchr(text, '=');
            size_t name_length = equals ? static_cast<size_t>(equals - text) : length;
            remove_extra_variable(text, name_length);
            if (equals) {
                for (int slot = 0; slot < EXTRA_ENV_SLOTS; slot++) {
                    if (!extra_env[slot]) {
                        extra_env[slot] = dup_string(text);
                        break;
                    }
                }
            }
        }
        text += length + 1;
    }
}
