// The process title, written over the program's own argument text.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/helpers.h"

// Formats a title and writes it into title_buffer, once that and title_capacity have been set.
char *title_buffer = nullptr;
int title_capacity = 0;

int set_title(const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (title_capacity <= 2 || !title_buffer) return length;
    memset(title_buffer, 0, title_capacity);
    // Copying one byte less keeps the last zero as terminator.
    strncpy(title_buffer, text, title_capacity - 1);
    return length;
}
