// pid 1 started with a state stream whose writer never ends it: after its
// time the stream is dropped, pid 1 reads the table as after a stream that
// restored nothing, and the writer stays its child, reaped when it ends.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "tests/sandbox/sandbox.h"
#include "tests/support/system_control_support.h"
#include "tests/support/system_support.h"
#include "tests/support/system_table_support.h"

using namespace table_sandbox;

using StateBounds = sandbox_test;

TEST_F(StateBounds, AStreamThatNeverEndsIsDroppedAndTheTableRead) {
    box.inittab("id:3:initdefault:\nk:3:respawn:/bin/sleep 100000\n");
    box.write("/sbin/init.real", box.read("/sbin/init"), 0755);
    // The writer sends the signature and one record, then holds the pipe.
    // pid 1 looks for the signature once, without waiting, as a re-exec
    // leaves it written: so the script goes on only once the writer has
    // written.
    box.script("/sbin/init",
               "#!/bin/bash\n"
               "exec 11< <(printf '12567362VERx\\n-RL3\\nRECa\\nLEV3\\nAC respawn\\n"
               "CMD/bin/sleep 100001\\nEOR\\n'; : > /tmp/stream-written; exec /bin/sleep 100009)\n"
               "while [ ! -e /tmp/stream-written ]; do /bin/sleep 0.01; done\n"
               "exec /sbin/init.real \"$@\"\n");
    ASSERT_TRUE(box.boot()) << box.failure();
    EXPECT_TRUE(box.wait_syslog("state stream not ended within 5 seconds: dropped", 60)) << box.console();
    EXPECT_TRUE(box.wait_syslog("no state restored from the previous image: reading the table")) << box.console();
    sandbox_process service;
    EXPECT_TRUE(wait_single(box, "sleep 100000", &service)) << box.console();
    EXPECT_TRUE(box.find("sleep 100001").empty()) << "a record of the dropped stream ran";
    EXPECT_TRUE(control_sandbox::wait_channel(box));

    sandbox_process writer;
    ASSERT_TRUE(wait_single(box, "sleep 100009", &writer));
    EXPECT_EQ(writer.ppid, 1);
    ASSERT_EQ(kill(writer.host_pid, SIGKILL), 0);
    EXPECT_TRUE(sandbox::wait_for([&] { return box.find("sleep 100009").empty(); })) << "the writer was not reaped";
    EXPECT_TRUE(box.running());
}
