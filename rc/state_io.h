// Reading and replacing the runner's state file on disk.
#pragma once

#include <string>

#include "rc/state_file.h"

namespace rc {

// Writes `state` to "<path>.PID" and renames it over `path`, creating the
// folder when missing. Returns true on success.
bool write_state_file(const StateFile &state, const char *path = state_file_path,
                      const char *dir = state_file_dir);

// Reads and parses `path`, with a joined run's records beside it merged in
// (merge_joined). A missing file is an empty state (true); a file that
// does not parse gives false with the reason in *error. A joined run's
// file that cannot be read adds nothing.
bool read_state_file(StateFile *out, std::string *error, const char *path = state_file_path);

// The joined run's file that belongs to the state file `path`.
std::string joined_state_file(const char *path = state_file_path);

// The whole content of a regular file of at most `limit` bytes, or false
// with errno set (EINVAL: not a regular file; EFBIG: longer than `limit`).
bool read_small_file(const char *path, std::string *out, std::size_t limit = 1 << 20);

}  // namespace rc
