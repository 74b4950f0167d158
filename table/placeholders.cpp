// Temporary: replaced piece by piece as the real code lands.
#include "table/table.h"
#include <cstdlib>
#include <cstring>
#include "core/core.h"
void load_table(void) {}
// Both the slot and the result say -1, so no process is recorded.
int spawn_entry(service_entry *, int *slot) { *slot = -1; return -1; }
int build_argv(const service_entry *, const char *, char **argv, char *) { argv[0] = nullptr; return 0; }
void start_pass(void) {}
void start_entry(service_entry *) {}
// The extra byte holds the closing null: "abc" takes 4.
char *dup_string(const char *text) { char *c = (char *)alloc_or_wait(strlen(text) + 1); strcpy(c, text); return c; }
// `env` must be non-null and end in a null pointer, which stops the walk; strings go before their
// array.
void free_env(char **env) { for (char **p = env; *p; p++) free(*p); free(env); }
char **build_child_env(int) { return (char **)alloc_or_wait(sizeof(char *)); }
void set_extra_env(const char *, int) {}
