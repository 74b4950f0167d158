// Text cut into lines, for tests that read files, outputs and consoles.
#pragma once

#include <set>
#include <sstream>
#include <string>
#include <vector>

// The lines of `text` without their line feeds; a last line without one
// counts too. With `drop_carriage_returns` a line's trailing '\r' (a
// terminal's line end) goes as well.
inline std::vector<std::string> split_lines(const std::string &text, bool drop_carriage_returns = false) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (drop_carriage_returns && !line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The distinct lines of `text`.
inline std::set<std::string> distinct_lines(const std::string &text) {
    std::vector<std::string> lines = split_lines(text);
    return std::set<std::string>(lines.begin(), lines.end());
}
