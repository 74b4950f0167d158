// The scripts of /etc/init.d and the links of /etc/rcN.d as found on disk.
#pragma once

#include <string>
#include <vector>

#include "rc/graph.h"
#include "rc/plan.h"

namespace rc {

// Every script of `folder` (regular files with a name a state file can
// record, not dpkg's leftovers such as NAME.dpkg-old), its header parsed;
// sorted by name.
std::vector<Script> read_scripts(const char *folder);

// The entry names of a folder, or none when it cannot be read.
std::vector<std::string> folder_entries(const std::string &folder);


}  // namespace rc
