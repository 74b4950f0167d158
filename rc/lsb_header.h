// The LSB comment block of an init script: the lines between
// "### BEGIN INIT INFO" and "### END INIT INFO", each "# Keyword: words".
// Pure: it reads the script's text, not the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rc {

struct LsbHeader {
    // A complete block was found (BEGIN, then END). A script without one is
    // "headerless" and runs after the headered scripts of its stage.
    bool present = false;
    std::vector<std::string> provides;
    std::vector<std::string> required_start;
    std::vector<std::string> required_stop;
    std::vector<std::string> should_start;
    std::vector<std::string> should_stop;
    std::vector<std::string> start_before;  // X-Start-Before
    std::vector<std::string> stop_after;    // X-Stop-After
    std::vector<std::string> default_start; // levels, e.g. "S", "2"
    std::vector<std::string> default_stop;
    bool interactive = false;               // X-Interactive: true
    std::string short_description;
    std::string description;                // continuation lines joined by one space
    // What is wrong with the block, one message per fault ("line N: ..."),
    // line numbers counted in the whole script from 1. A block with
    // problems is still used for what could be read, unless it has no END.
    std::vector<std::string> problems;
};

// Reads the first block of `script`. Keywords are matched without regard
// to case; unknown keywords starting with "X-" are ignored, other unknown
// ones reported. A Description goes on over lines of "#" followed by a TAB
// or at least two spaces. A block without END, a second BEGIN inside the
// block, a line not starting with "#", and a keyword given twice are
// reported; a block without END counts as no block.
LsbHeader parse_lsb_header(std::string_view script);

}  // namespace rc
