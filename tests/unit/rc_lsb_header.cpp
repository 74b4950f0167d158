// The LSB header block of init scripts, over the headers that Debian 12's
// packages ship and malformed ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rc/lsb_header.h"
#include "tests/support/rc_debian_headers.h"

namespace {

using Words = std::vector<std::string>;
using namespace debian_headers;

// Feeds whole init scripts to rc::parse_lsb_header and compares the fields of the LsbHeader it
// returns. Headers as packages ship them must parse without a single problem, and small
// handwritten blocks then pin down keyword spelling, continuation lines and error texts. The
// parser reports faults through present and problems beside whatever it could still read, so the
// tests check both sides together. No state passes from one parse to the next, so cases can be
// added or reordered freely.
TEST(RcLsbHeader, RealDebianHeaders) {
    // The rows are filled by position and seven neighbouring fields share the type Words, so two
    // lists swapped in a row still compile and show up only as a failed comparison.
    struct Case {
        const char *script;
        Words provides, required_start, required_stop, should_start, start_before, default_start,
            default_stop;
        const char *short_description, *description;
    } cases[] = {
        {networking, {"networking", "ifupdown"}, {"mountkernfs", "$local_fs", "urandom"}, {"$local_fs"}, {}, {},
         {"S"}, {"0", "6"}, "Raise network interfaces.",
         "Prepare /run/network directory, ifstate file and raise network interfaces, or take them down."},
        {cron, {"cron"}, {"$remote_fs", "$syslog", "$time"}, {"$remote_fs", "$syslog", "$time"},
         {"$network", "$named", "slapd", "autofs", "ypbind", "nscd", "nslcd", "winbind", "sssd"}, {},
         {"2", "3", "4", "5"}, {}, "Regular background program processing daemon",
         "cron is a standard UNIX program that runs user-specified programs at periodic scheduled times. "
         "vixie cron adds a number of features to the basic UNIX cron, including better security and more "
         "powerful configuration options."},
        {procps, {"procps"}, {"mountkernfs", "$local_fs"}, {}, {"udev", "module-init-tools"}, {"$network"}, {"S"},
         {}, "Configure kernel parameters at boottime",
         "Loads kernel parameters that are specified in /etc/sysctl.conf"},
        {nginx, {"nginx"}, {"$local_fs", "$remote_fs", "$network", "$syslog", "$named"},
         {"$local_fs", "$remote_fs", "$network", "$syslog", "$named"}, {}, {}, {"2", "3", "4", "5"},
         {"0", "1", "6"}, "starts the nginx web server", "starts nginx using start-stop-daemon"},
        {hwclock, {"hwclock"}, {}, {"mountdevsubfs"}, {}, {}, {"S"}, {"0", "6"},
         "Save system clock to hardware on shutdown.", ""},
        {kmod, {"kmod"}, {}, {}, {"checkroot"}, {}, {"S"}, {}, "Load the modules listed in /etc/modules.",
         "Load the modules listed in /etc/modules."},
    };
    for (const Case &c : cases) {
        rc::LsbHeader h = rc::parse_lsb_header(c.script);
        // The trace names the failing row by its first Provides word, so a new row needs at least
        // one.
        SCOPED_TRACE(c.provides[0]);
        EXPECT_TRUE(h.present);
        // The streamed part is evaluated only when the check fails, that is when problems has an
        // element 0 to print.
        EXPECT_TRUE(h.problems.empty()) << h.problems[0];
        EXPECT_EQ(h.provides, c.provides);
        // Lists compare element by element, so the words must come back in the order the header
        // gives them.
        EXPECT_EQ(h.required_start, c.required_start);
        EXPECT_EQ(h.required_stop, c.required_stop);
        EXPECT_EQ(h.should_start, c.should_start);
        EXPECT_EQ(h.start_before, c.start_before);
        EXPECT_EQ(h.default_start, c.default_start);
        EXPECT_EQ(h.default_stop, c.default_stop);
        EXPECT_EQ(h.short_description, c.short_description);
        EXPECT_EQ(h.description, c.description);
        EXPECT_FALSE(h.interactive);
    }
    // Case has no column for should_stop, so it is checked here on the one script.
    EXPECT_EQ(rc::parse_lsb_header(hwclock).should_stop, Words{"umountfs"});
}

// A lower-case keyword counts as the keyword itself, while an unknown X- keyword and a bare "#"
// pass without a problem. The Provides after the end marker must neither add words nor count as a
// repetition.
TEST(RcLsbHeader, KeywordsAndFlags) {
    rc::LsbHeader h = rc::parse_lsb_header(
        "### BEGIN INIT INFO\n"
        "# provides: a b\n"
        "# X-Interactive: true\n"
        "# X-Stop-After: c\n"
        "# X-Debian-Private: whatever\n"
        "#\n"
        "### END INIT INFO\n"
        "# Provides: ignored after the block\n");
    EXPECT_TRUE(h.present);
    EXPECT_TRUE(h.problems.empty());
    // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
    // between the words.
    EXPECT_EQ(h.provides, (Words{"a", "b"}));
    EXPECT_EQ(h.stop_after, Words{"c"});
    EXPECT_TRUE(h.interactive);
}

// A Description goes on over lines of "#" and a TAB or two blanks; a line
// of "#" and one blank after it is the next keyword.
TEST(RcLsbHeader, DescriptionContinuesOnlyPastTwoBlanksOrATab) {
    rc::LsbHeader h = rc::parse_lsb_header(
        "### BEGIN INIT INFO\n"
        "# Provides: a\n"
        "# Description: first\n"
        "#\tsecond\n"
        "#  third\n"
        "# Short-Description: short\n"
        "# Description: again\n"
        "# Required-Start: $network\n"
        "### END INIT INFO\n");
    // The three pieces are joined by single blanks, and "again" from the repeated keyword is
    // dropped: the first Description stays.
    EXPECT_EQ(h.description, "first second third");
    EXPECT_EQ(h.short_description, "short");
    // Required-Start follows the repeated Description, so this shows that parsing goes on after a
    // problem.
    EXPECT_EQ(h.required_start, Words{"$network"});
    EXPECT_EQ(h.problems, Words{"line 7: Description given twice"});
}

// A missing begin marker is no problem, just no header. A missing end marker is one, and it also
// discards the Provides already read. The other faults leave the header present and cost only the
// offending line.
TEST(RcLsbHeader, MalformedBlocks) {
    struct Case {
        const char *script;
        bool present;
        Words problems;
        Words provides;
    } cases[] = {
        {"#!/bin/sh\necho no header\n", false, {}, {}},
        {"### BEGIN INIT INFO\n# Provides: a\n", false, {"line 2: no END INIT INFO after BEGIN INIT INFO"}, {}},
        {"### BEGIN INIT INFO\n# Provides: a\n### BEGIN INIT INFO\n### END INIT INFO\n", true,
         {"line 3: second BEGIN INIT INFO inside the block"}, {"a"}},
        {"### BEGIN INIT INFO\nProvides: a\n# Provides: b\n### END INIT INFO\n", true,
         {"line 2: line inside the block does not start with '#'"}, {"b"}},
        {"### BEGIN INIT INFO\n# Provides: a\n# Provides: b\n### END INIT INFO\n", true,
         {"line 3: Provides given twice"}, {"a"}},
        {"### BEGIN INIT INFO\n# Provides: a\n# Requires: b\n# just words\n### END INIT INFO\n", true,
         {"line 3: unknown keyword Requires", "line 4: not a \"Keyword: value\" line"}, {"a"}},
        {"### BEGIN INIT INFO\n# Provides: a\n# X-Interactive: maybe\n### END INIT INFO\n", true,
         {"line 3: X-Interactive is neither true nor false"}, {"a"}},
        // A continuation line after a keyword other than Description is no continuation.
        {"### BEGIN INIT INFO\n# Provides: a\n#   b\n### END INIT INFO\n", true,
         {"line 3: not a \"Keyword: value\" line"}, {"a"}},
    };
    for (const Case &c : cases) {
        rc::LsbHeader h = rc::parse_lsb_header(c.script);
        SCOPED_TRACE(c.script);
        EXPECT_EQ(h.present, c.present);
        // The whole list is compared, so a surplus problem fails a case just as a missing one
        // does.
        EXPECT_EQ(h.problems, c.problems);
        EXPECT_EQ(h.provides, c.provides);
    }
}

}  // namespace
