// The state stream's reader within its bounds: a record repeating an id is
// dropped, shown safely in the log; a stream that does not end in time or
// runs past its size is dropped whole, as one that restored nothing.
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "handover/handover.h"
#include "tests/support/handover_support.h"
#include "tests/support/private_paths.h"
#include "tests/support/syslog_lines.h"

using HandoverBounds = HandoverTest;

namespace {

std::vector<std::string> restored() {
    std::vector<std::string> out;
    for (service_entry *e = entry_list; e; e = e->next) out.push_back(std::string(e->id) + " " + e->command);
    return out;
}

std::string record(const std::string &id, const std::string &command) {
    return "REC" + id + "\nLEV3\nAC respawn\nCMD" + command + "\nEOR\n";
}

}  // namespace

TEST_F(HandoverBounds, ARepeatedIdIsDroppedAndShownSafely) {
    run_privately(PRIVATE_DEV, [] {
        int log = bind_syslog_socket();
        ASSERT_GE(log, 0);
        std::string stream = "VERx\n" + record("a", "/bin/first") + record("\x1b[2J", "/bin/one") +
                             record("a", "/bin/second") + record("~~", "/bin/s1") + record("\x1b[2J", "/bin/two") +
                             record("~~", "/bin/s2") + record("a", "/bin/third") + "END\n";
        EXPECT_EQ(read_stream(stream), 0);
        EXPECT_EQ(restored(), (std::vector<std::string>{"a /bin/first", "\x1b[2J /bin/one", "~~ /bin/s1",
                                                        "~~ /bin/s2"}));
        EXPECT_EQ(syslog_messages(log, 2000),
                  (std::vector<std::string>{"state record of id \"a\" repeated: dropped",
                                            "state record of id \"^[[2J\" repeated: dropped",
                                            "state record of id \"a\" repeated: dropped"}));
    });
}

// The writer is a child that sends a good start and then either holds the
// pipe open without another byte or sends lines without end. Either way
// the reader gives up, logs it and keeps no record; the writer, cut off,
// ends by its broken pipe or is ended here.
TEST_F(HandoverBounds, AStreamPastItsTimeOrSizeRestoresNothing) {
    const struct {
        const char *name;
        bool endless_lines;
        const char *message;
    } cases[] = {
        {"never ends", false, "state stream not ended within 5 seconds: dropped"},
        {"without end", true, "state stream longer than 64 MiB: dropped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_privately(PRIVATE_DEV, [&] {
            int log = bind_syslog_socket();
            ASSERT_GE(log, 0);
            int ends[2];
            ASSERT_EQ(pipe(ends), 0);
            pid_t writer = fork();
            if (writer == 0) {
                close(ends[0]);
                signal(SIGPIPE, SIG_DFL);
                std::string start = "VERx\n-RL3\n" + record("a", "/bin/a") + record("b", "/bin/b");
                if (write(ends[1], start.data(), start.size()) != (ssize_t)start.size()) _exit(2);
                // Long lines of a tag the reader skips cost it least per
                // byte, so the size bound comes before the time bound even
                // in a sanitizer build.
                std::string lines;
                for (int i = 0; i < 16; i++) lines += "XYZ" + std::string(4092, 'x') + "\n";
                for (;;) {
                    if (!c.endless_lines) pause();
                    if (write(ends[1], lines.data(), lines.size()) < 0) _exit(0);
                }
            }
            ASSERT_GT(writer, 0);
            close(ends[1]);
            EXPECT_EQ(read_state(ends[0]), -1);
            EXPECT_EQ(entry_list, nullptr);
            EXPECT_EQ(syslog_messages(log, 2000), std::vector<std::string>{c.message});
            kill(writer, SIGKILL);
            waitpid(writer, nullptr, 0);
        });
    }
}
