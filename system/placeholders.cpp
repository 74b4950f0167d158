// Temporary: replaced piece by piece as the real code lands.
#include "system/system.h"
void utmp_wtmp_write(const char *, const char *, int, int, const char *) {}
void utmp_write(const char *, const char *, int, int, const char *, char *) {}
void wtmp_write(const char *, const char *, int, int, const char *) {}
