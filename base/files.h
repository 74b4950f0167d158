// Opening a file that pid 1 reads or writes at a fixed path, where anyone
// with root's access could have left a FIFO or a device instead.
#pragma once

// Opens `path` with `flags` plus O_NONBLOCK|O_NOCTTY|O_CLOEXEC and keeps the
// descriptor only when it is a regular file: a FIFO at the path would hold
// pid 1 in the open or its reads, a terminal could become its controlling
// terminal, and a device is nobody's file. Returns the descriptor, still
// non-blocking, or -1. *not_regular (when given) is set to 1 when something
// opened that was no regular file, else to 0.
int open_regular_file(const char *path, int flags, int mode = 0, int *not_regular = nullptr);
