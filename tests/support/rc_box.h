// What the init-script runner's sandbox tests build on: fixture scripts in
// the sandbox's own /etc/init.d and /etc/rc?.d that record in /run/rc.log
// when they begin and end (they source nothing), and readers of that
// record. Order and overlap are read from it, never from timings.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "rc/state_file.h"
#include "tests/sandbox/sandbox.h"
#include "tests/support/host_files.h"

namespace rc_fixture {

inline const char *const LOG = "/run/rc.log";

// An init script: the header's lines, then BODY between the records of
// its beginning and end ("start-begin NAME" ... "start-end NAME"). The
// helper await WORDS waits (up to 20 s) until the log holds the line
// WORDS and records "NAME saw WORDS" when it did.
inline std::string fixture(const std::string &name, const std::vector<std::string> &header, const std::string &body = "") {
    std::string text = "#!/bin/sh\n";
    if (header.empty() || header[0] != "none") {
        text += "### BEGIN INIT INFO\n# Provides: " + name + "\n";
        for (const std::string &h : header)
            text += "# " + h + "\n";
        text += "### END INIT INFO\n";
    }
    text += std::string("log=") + LOG + "\n" +
            "await() {\n"
            "    i=0\n"
            "    while ! grep -qx \"$1\" $log && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
            "    grep -qx \"$1\" $log && echo \"" + name + " saw $1\" >> $log\n"
            "    return 0\n"
            "}\n"
            "echo \"$1-begin " + name + "\" >> $log\n" + body + "\n" +
            "echo \"$1-end " + name + "\" >> $log\n";
    return text;
}

struct rc_box {
    sandbox box;
    bool ready = false;
    explicit rc_box(const std::string &inittab = "id:2:initdefault:\nr:2:respawn:/bin/sleep 1000\n") {
        std::string binary = read_host_file(VELMORA_RC_BINARY);
        if (binary.empty())
            return;
        box.write("/sbin/velmora-rc", binary, 0755);
        box.inittab(inittab);
        box.write(LOG, "");
        ready = true;
    }
    void script(const std::string &name, const std::vector<std::string> &header, const std::string &body = "",
                int mode = 0755) {
        box.write("/etc/init.d/" + name, fixture(name, header, body), mode);
    }
    void link(const std::string &level, const std::string &link) {
        std::string name = link.substr(3);
        box.write("/etc/rc" + level + ".d/" + link, "");  // a file stands for the link: only its name counts
        (void)name;
    }
    std::vector<std::string> log() {
        std::vector<std::string> lines;
        std::istringstream in(box.read(LOG));
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    rc::StateFile state() {
        rc::StateFile s;
        std::string error;
        EXPECT_TRUE(rc::parse_state(box.read(rc::state_file_path), &s, &error)) << error;
        return s;
    }
};

inline long index_of(const std::vector<std::string> &log, const std::string &line) {
    auto it = std::find(log.begin(), log.end(), line);
    return it == log.end() ? -1 : it - log.begin();
}

inline int count_of(const std::vector<std::string> &log, const std::string &line) {
    return static_cast<int>(std::count(log.begin(), log.end(), line));
}

// `first` is in the log, and before `then` (which is there too).
#define EXPECT_BEFORE(log, first, then)                                             \
    do {                                                                            \
        long a_ = index_of(log, first), b_ = index_of(log, then);                   \
        EXPECT_GE(a_, 0) << "no \"" << (first) << "\"";                             \
        EXPECT_GE(b_, 0) << "no \"" << (then) << "\"";                              \
        EXPECT_LT(a_, b_) << "\"" << (first) << "\" not before \"" << (then) << "\""; \
    } while (0)

}  // namespace rc_fixture
