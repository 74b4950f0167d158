// A machine's root in a scratch folder for the admin tool's commands that
// take --root: files by their path in the root, links with their targets
// as the machine has them. Removed with the object.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/private_paths.h"

struct scratch_root {
    std::string path;
    scratch_root() {
        char name[] = "/tmp/velmora-root-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~scratch_root() {
        std::string command = "rm -rf '" + path + "'";
        EXPECT_EQ(system(command.c_str()), 0);
    }
    void folders(const std::string &inside) {
        std::string at = path;
        for (size_t b = 1; b <= inside.size(); b++) {
            if (b < inside.size() && inside[b] != '/') continue;
            at = path + inside.substr(0, b);
            mkdir(at.c_str(), 0755);
        }
    }
    void file(const std::string &inside, const std::string &text) {
        folders(inside.substr(0, inside.rfind('/')));
        write_file(path + inside, text);
    }
    // A file that may be run, as a script in /etc/init.d.
    void script(const std::string &inside, const std::string &text) {
        file(inside, text);
        chmod((path + inside).c_str(), 0755);
    }
    void link(const std::string &inside, const std::string &target) {
        folders(inside.substr(0, inside.rfind('/')));
        ASSERT_EQ(symlink(target.c_str(), (path + inside).c_str()), 0) << inside;
    }
};

