// Reading and replacing the runner's state file on disk.
#pragma once

#include <string>

#include "rc/state_file.h"

namespace rc {

// Writes `state` to "<path>.PID" and renames it over `path`, creating the
// folder when missing. Returns true on success.
bool write_state_file(const StateFile &state, const char *path = state_file_path,
                      const char *dir = state_file_dir);

// Reads and parses `path`. A missing file is an empty state (true); a
// file that does not parse gives false with the reason in *error.
bool read_state_file(StateFile *out, std::string *error, const char *path = state_file_path);

// The whole content of a file of at most `limit` bytes, or false.
bool read_small_file(const char *path, std::string *out, std::size_t limit = 1 << 20);

}  // namespace rc
