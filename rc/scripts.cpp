/*
 * Lists a folder and turns its usable entries into scripts with parsed headers. read_scripts takes
 * the names from folder_entries, drops package manager leftovers and names that are not valid, and
 * keeps the sorted order in its result.
 */
#include "rc/scripts.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

#include "rc/plan.h"
#include "rc/state_io.h"

namespace rc {

namespace {

bool leftover(const std::string &name) {
    for (const char *suffix : {".dpkg-old", ".dpkg-new", ".dpkg-dist", ".dpkg-bak", ".dpkg-tmp", ".ucf-old",
                               ".ucf-new", ".ucf-dist", "~"}) {
        std::size_t n = std::char_traits<char>::length(suffix);
        // The name must be longer than the suffix, so a bare "~" does not match.
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0)
            return true;
    }
    return name == "README" || name[0] == '.';
}

}  // namespace


std::vector<std::string> folder_entries(const std::string &folder) {
    std::vector<std::string> out;
    DIR *dir = opendir(folder.c_str());
    // A folder that cannot be opened looks the same as an empty one.
    if (!dir)
        return out;
    while (dirent *e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            out.emplace_back(e->d_name);
    closedir(dir);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<Script> read_scripts(const char *folder) {
    std::vector<Script> out;
    for (const std::string &name : folder_entries(folder)) {
        if (!valid_script_name(name) || leftover(name))
            continue;
        std::string path = std::string(folder) + "/" + name, text;
        struct stat st;
        // stat follows symbolic links, so a link to a regular file counts as a script.
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // The header sits at the top; a script too big to read whole is
        // read for its first part.
        read_small_file(path.c_str(), &text, 1 << 20);
        out.push_back(Script{name, parse_lsb_header(text)});
    }
    return out;
}

}  // namespace rc
