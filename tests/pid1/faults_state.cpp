// pid 1 started with a state stream that this build did not write: what
// would leave it spinning or deaf is not taken over, and it goes on serving
// the control channel and starting what its levels want.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_support.h"
#include "base/version.h"

namespace {

// A hand-made hand-over: the signature, then globals and records that no
// image of this build writes. Every signal bit pending (most of them have
// no deferred work that would clear them), a kill delay of more than a
// day, a waiting entry with no process in front of the rest of the list,
// and a running entry whose pid is no child of pid 1.
const char FOREIGN_STREAM[] =
    "12567362"
    "VERsome other build 9.9\n"
    "-RL3\n-TL3\n-PLN\n"
    "-SI4294967295\n"
    "-WR1\n-WU1\n"
    "-ST99999\n"
    "-DB1\n"
    "RECwt\nLEV3\nFL WT\nFL XD\nPID0\nEXS0\nAC wait\nCMD/bin/echo waited\nEOR\n"
    "RECrs\nLEV3\nFL RU\nPID4242\nEXS0\nAC respawn\nCMD/bin/sleep 1000\nEOR\n"
    "END\n";

const char LEVEL_TABLE[] =
    "rs:3:respawn:/bin/sleep 1000\n"
    "l4:4:once:/bin/echo level-four-reached\n"
    "id:3:initdefault:\n";

}  // namespace

using StateFaults = sandbox_test;

TEST_F(StateFaults, ForeignStreamOnDescriptorElevenLeavesTheChannelServed) {
    box.inittab(LEVEL_TABLE);
    // The stream reaches pid 1 on descriptor 11 through a wrapper that then
    // executes the real program in the same process.
    box.write("/sbin/init.real", box.read("/sbin/init"), 0755);
    box.write("/etc/foreign-state", FOREIGN_STREAM);
    box.script("/sbin/init", "#!/bin/bash\nexec /sbin/init.real \"$@\" 11</etc/foreign-state\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    ASSERT_TRUE(box.wait_console("\rINIT: version " VELMORA_VERSION " reloading\r\n")) << box.console();

    // The running mark on a pid that is no child was dropped, and the
    // waiting mark without a process no longer ends the start pass: the
    // respawn entry behind it is started.
    EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 1000").size() == 1; }))
        << "the respawn entry was not started\n" << box.console();

    // Every signal bit pending would keep the main loop from ever reading
    // the FIFO: a level request must be carried out.
    sandbox_result r = box.run({"/sbin/init.real", "4"});
    EXPECT_EQ(r.status, 0) << "the client could not deliver its request: " << r.err;
    EXPECT_TRUE(box.wait_console("level-four-reached")) << box.console();
    EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 1000").empty(); }))
        << "the level change did not stop the level-3 process";
    EXPECT_EQ(box.console().find("waited"), std::string::npos) << "the entry marked done ran again";
    EXPECT_TRUE(box.running());
}
