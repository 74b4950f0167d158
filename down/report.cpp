// The one formatter of the final step's console lines, below the files that
// report through it.
#include <cstdarg>
#include <cstdio>

#include "down/down.h"

void down_say(down_report report, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    report(line);
}
