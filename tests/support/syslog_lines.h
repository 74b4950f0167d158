// Lines the code under test sent to the syslog socket of a private /dev
// (see bind_syslog_socket), cut down to their message part.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_paths.h"

// The message part of one line as the C library's syslog client sends it;
// also checks the fixed priority (daemon.info) and the identity without pid.
inline std::string syslog_message(const std::string &line) {
    static const std::regex shape("^<30>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} init: ");
    std::smatch m;
    if (!std::regex_search(line, m, shape)) {
        ADD_FAILURE() << "unexpected syslog line: " << line;
        return line;
    }
    return line.substr(m.length(0));
}

// The messages waiting on `fd`, waiting up to `wait_ms` for the first.
inline std::vector<std::string> syslog_messages(int fd, int wait_ms = 500) {
    std::vector<std::string> messages;
    for (const std::string &line : drain_syslog(fd, wait_ms)) messages.push_back(syslog_message(line));
    return messages;
}
