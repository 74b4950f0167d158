// The little every program of the system does alike: its name, the
// superuser check and the --version line.
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/version.h"
#include "protocol/program.h"

const char *program_name(const char *path) {
    if (!path) return "";
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool is_superuser() { return geteuid() == 0; }

void print_version(const char *program) { printf("%s (velmora) " VELMORA_VERSION "\n", program); }
