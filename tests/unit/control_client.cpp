// The client's command line and its one write to /dev/initctl. Requests
// are compared with bytes laid out by hand; the sending runs in a forked
// child, because the client ends the process on some errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/state.h"
#include "control/control.h"
#include "tests/support/control_support.h"

using namespace control_test;

namespace {

// Compared in full, newline included, so any change to the client's wording has to be repeated
// here.
const std::string USAGE = "Usage: init 0123456SsQqAaBbCcUu\n";
const std::string TOO_LARGE = "init: -e option data too large\n";

// A mutable argument vector, as main hands it over ("init" first).
struct arguments {
    // The strings own the text and pointers only refers to it, so words must stay unchanged once
    // the constructor is done. A copy of the struct would still point into the strings of the
    // original.
    std::vector<std::string> words;
    std::vector<char *> pointers;
    explicit arguments(const std::vector<std::string> &given) : words(given) {
        // The insertion comes before any pointer is taken, because it moves the strings and a
        // short string may hold its text inside the object itself.
        words.insert(words.begin(), "init");
        for (std::string &w : words) pointers.push_back(w.data());
        // Option parsers expect argv[argc] to be null. The entry is not counted, as argc comes
        // from words.
        pointers.push_back(nullptr);
    }
    int argc() const { return (int)words.size(); }
    char **argv() { return pointers.data(); }
};

struct built {
    int result;
    std::string wire;
    std::string error;
};

// Runs the command-line half of the client in this process and hands back all it produced: return
// value, error text and packed bytes. Packing happens even when the result is 1, but the tests
// that expect a refusal look only at result and error.
built build(const std::vector<std::string> &words) {
    arguments args(words);
    control_request request;
    // A request field or data byte that the builder forgets to set stays 0x77 and shows up as a
    // difference in the wire bytes.
    memset(&request, 0x77, sizeof request);
    ::testing::internal::CaptureStderr();
    int result = build_client_request("init", args.argc(), args.argv(), &request);
    built b{result, std::string(), ::testing::internal::GetCapturedStderr()};
    unsigned char wire[WIRE_SIZE];
    pack_request(&request, wire);
    b.wire.assign(reinterpret_cast<char *>(wire), sizeof wire);
    return b;
}

struct finished {
    // A child killed by a signal keeps this -1, which no test expects, so a crash cannot pass for
    // an exit with 0 or 1.
    int status = -1;   // exit status, or -1 when the child did not exit
    std::string error;
};

// run_client in a forked child with its standard error captured.
finished run_client_in_child(const std::vector<std::string> &words) {
    int err[2];
    EXPECT_EQ(pipe(err), 0);
    // Output still buffered here would be copied into the child and written a second time if the
    // client ends through exit, which flushes.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(err[1], 2);
        close(err[0]);
        // After dup2, descriptor 2 is the child's only write end, so the parent sees end of file
        // as soon as the child is gone.
        close(err[1]);
        store_pending_signals(0);
        arguments args(words);
        // Leaving through _exit keeps the child from returning into the test runner and carrying
        // on with the remaining tests. The value run_client returns becomes the exit status.
        _exit(run_client("init", args.argc(), args.argv()));
    }
    // The parent has to drop its own write end before it reads. While that end is open, read never
    // reports end of file and the loop below would hang.
    close(err[1]);
    finished f;
    char buffer[512];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) f.error.append(buffer, n);
    close(err[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child with more to say than the pipe holds would
    // block in write while the parent blocked here.
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) f.status = WEXITSTATUS(status);
    return f;
}

class ControlClient : public ::testing::Test {
protected:
    // A failure here makes the runner skip the test body. The global kill_delay outlives a test,
    // so it is put to 5 before and after each one, and 5 is the delay expected wherever no -t is
    // given.
    void SetUp() override {
        if (!host_is_little_endian()) GTEST_FAIL() << "cannot run here: expected bytes are written for a little-endian host";
        kill_delay = 5;
    }
    void TearDown() override { kill_delay = 5; }
};

}  // namespace

// Each bad command line must give result 1 and end with the usage line. Words are given without
// the program name, so the case with none runs with an argc of 1.
TEST_F(ControlClient, UsageCases) {
    struct usage_case {
        const char *name;
        std::vector<std::string> words;
    };
    const usage_case cases[] = {
        {"two characters", {"35"}},
        {"letter outside the set", {"x"}},
        {"empty argument", {""}},
        {"no argument", {}},
        {"two arguments", {"3", "5"}},
        {"-e with a level", {"-e", "INIT_A=1", "3"}},
        {"unknown option", {"-z", "3"}},
        {"-t without its argument", {"-t"}},
        {"-e without its argument", {"-e"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.name);
        built b = build(c.words);
        EXPECT_EQ(b.result, 1);
        // The option parser may complain first, on its own line.
        ASSERT_GE(b.error.size(), USAGE.size());
        // Only the tail is compared, which leaves room for a parser message in front. The size
        // check above has to come first, since the unsigned subtraction would wrap on a shorter
        // text and substr would throw.
        EXPECT_EQ(b.error.substr(b.error.size() - USAGE.size()), USAGE);
    }
    // Without an option the usage line is all there is to read.
    for (const char *word : {"35", "x", ""}) EXPECT_EQ(build({word}).error, USAGE) << word;
}

// The digits 7, 8 and 9 are accepted although the usage line stops at 6. Letters keep their case
// on the wire: 's' is sent as 's', and folding is left to the receiving side.
TEST_F(ControlClient, EveryAcceptedLevelIsSentAsTyped) {
    for (char c : std::string("0123456789SsQqAaBbCcUu")) {
        SCOPED_TRACE(c);
        built b = build({std::string(1, c)});
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.error, "");
        EXPECT_EQ(b.wire, wire_record(REQ_SET_LEVEL, c, 5));
    }
}

TEST_F(ControlClient, DelayTravelsOnlyWithALevelRequest) {
    struct delay_case {
        const char *name;
        std::vector<std::string> words;
        std::string wire;
    };
    // The delay is held between 0 and 300. 4294967297 is 2^32 + 1 and would turn into 1 if cut to
    // 32 bits, so the expected 300 shows that the bound is applied to the full number. Text that
    // is no number counts as 0. With -e the delay field stays 0 even after -t 10.
    const delay_case cases[] = {
        {"-t 30 then 5", {"-t", "30", "5"}, wire_record(REQ_SET_LEVEL, '5', 30)},
        {"5 alone", {"5"}, wire_record(REQ_SET_LEVEL, '5', 5)},
        {"-t with text that is no number", {"-t", "soon", "3"}, wire_record(REQ_SET_LEVEL, '3', 0)},
        {"-t at the bound", {"-t", "300", "3"}, wire_record(REQ_SET_LEVEL, '3', 300)},
        {"-t past the bound", {"-t", "301", "3"}, wire_record(REQ_SET_LEVEL, '3', 300)},
        {"-t past the range of int", {"-t", "99999999999999", "3"}, wire_record(REQ_SET_LEVEL, '3', 300)},
        {"-t 4294967297 is not 1", {"-t", "4294967297", "3"}, wire_record(REQ_SET_LEVEL, '3', 300)},
        {"-t negative means no wait", {"-t", "-4", "3"}, wire_record(REQ_SET_LEVEL, '3', 0)},
        {"-t below the smallest int", {"-t", "-5000000000", "3"}, wire_record(REQ_SET_LEVEL, '3', 0)},
        {"-t 10 with -e", {"-t", "10", "-e", "INIT_A=1"},
         wire_record(REQ_SET_ENV, 0, 0, std::string("INIT_A=1\0\0", 10))},
    };
    for (const delay_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a delay left over from one case, such as 30, could be sent by the next
        // one, which expects 5.
        kill_delay = 5;
        built b = build(c.words);
        EXPECT_EQ(b.result, 0);
        EXPECT_EQ(b.error, "");
        EXPECT_EQ(b.wire, c.wire);
    }
}

TEST_F(ControlClient, TwoVariablesFollowEachOtherAndEndWithAnEmptyString) {
    built b = build({"-e", "INIT_A=1", "-e", "INIT_B=2"});
    EXPECT_EQ(b.result, 0);
    // The length is passed because a plain literal would end at its first NUL. It adds up as 8 + 1
    // for each variable and 1 for the closing empty string, 19 in all.
    EXPECT_EQ(b.wire, wire_record(REQ_SET_ENV, 0, 0, std::string("INIT_A=1\0INIT_B=2\0\0", 19)));
}

// The total is each length plus one, plus one for the list. 200 and 165 give 201 + 166 + 1 = 368
// and just fit, 200 and 166 give 369. With 0 and 366 the empty string costs a byte too: 1 + 367 +
// 1 = 369.
TEST_F(ControlClient, VariableListLimits) {
    struct limit_case {
        const char *name;
        std::vector<size_t> lengths;
        bool fits;
    };
    // Each string needs its NUL, and the list its final NUL: 368 bytes.
    const limit_case cases[] = {
        {"366 characters", {366}, true},
        {"367 characters", {367}, false},
        {"200 and 165", {200, 165}, true},
        {"200 and 166", {200, 166}, false},
        {"an empty string still takes its NUL", {0, 366}, false},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words;
        std::string data;
        for (size_t i = 0; i < c.lengths.size(); i++) {
            // Every string gets a letter of its own, 'a' then 'b', so swapped or overlapping
            // strings cannot compare equal.
            std::string text(c.lengths[i], char('a' + i));
            words.push_back("-e");
            words.push_back(text);
            // The NUL is added as a character; a "\0" literal would append nothing.
            data += text + '\0';
        }
        data += '\0';
        built b = build(words);
        if (c.fits) {
            EXPECT_EQ(b.result, 0);
            EXPECT_EQ(b.error, "");
            EXPECT_EQ(b.wire, wire_record(REQ_SET_ENV, 0, 0, data));
        } else {
            EXPECT_EQ(b.result, 1);
            EXPECT_EQ(b.error, TOO_LARGE);
        }
    }
}

// No private /dev is set up here, so use only command lines that are refused before anything is
// sent.
TEST_F(ControlClient, RunClientEndsWithStatusOneOnBadCommandLines) {
    finished usage = run_client_in_child({"35"});
    EXPECT_EQ(usage.status, 1);
    EXPECT_EQ(usage.error, USAGE);
    finished large = run_client_in_child({"-e", std::string(367, 'x')});
    EXPECT_EQ(large.status, 1);
    EXPECT_EQ(large.error, TOO_LARGE);
}

TEST_F(ControlClient, SendsOneRecordToTheFifo) {
    run_privately(PRIVATE_DEV, [] {
        ASSERT_EQ(mkfifo(CONTROL_PATH, 0600), 0);
        // The reading end must be open before the client starts, as a FIFO without a reader is an
        // error for it. O_NONBLOCK lets this open return although no writer exists yet.
        int reader = open(CONTROL_PATH, O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        finished f = run_client_in_child({"-t", "30", "5"});
        EXPECT_EQ(f.status, 0);
        EXPECT_EQ(f.error, "");
        // Room for two records, so that a second one sent by mistake would show in the byte count.
        char buffer[2 * WIRE_SIZE];
        ssize_t n = read(reader, buffer, sizeof buffer);
        ASSERT_EQ(n, (ssize_t)WIRE_SIZE);
        EXPECT_EQ(std::string(buffer, n), wire_record(REQ_SET_LEVEL, '5', 30));
    });
}

TEST_F(ControlClient, MissingFifoGivesTheSystemErrorText) {
    run_privately(PRIVATE_DEV, [] {
        finished f = run_client_in_child({"3"});
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.error, "init: /dev/initctl: No such file or directory\n");
    });
}

// What the client finds at the path instead of a FIFO served by pid 1: it
// says so and exits 1, and writes nothing into what stands there.
TEST_F(ControlClient, NoServedFifoIsAnError) {
    const struct {
        const char *name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*make)();
        const char *error;
    } cases[] = {
        {"a FIFO nobody reads", [] { ASSERT_EQ(mkfifo(CONTROL_PATH, 0600), 0); },
         "init: no process reads the control channel /dev/initctl\n"},
        {"a full FIFO",
         [] {
             ASSERT_EQ(mkfifo(CONTROL_PATH, 0600), 0);
             // A reader that never reads, and the pipe filled to the brim.
             int held = open(CONTROL_PATH, O_RDWR | O_NONBLOCK);
             ASSERT_GE(held, 0);
             char block[4096] = {};
             while (write(held, block, sizeof block) > 0) {}
             // Nonblocking writes of up to 4096 bytes go in whole or not at all, so the first loop
             // can stop with some room left. Single bytes use that up.
             while (write(held, block, 1) > 0) {}
         },
         "init: timeout opening/writing control channel /dev/initctl\n"},
        {"a regular file", [] { write_file(CONTROL_PATH, "keep"); }, "init: /dev/initctl is not a FIFO: nothing sent\n"},
        {"a link to a device", [] { ASSERT_EQ(symlink("/dev/zero", CONTROL_PATH), 0); },
         "init: /dev/initctl is not a FIFO: nothing sent\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The path must be free at the start of every case, since mkfifo and symlink fail on an
        // existing name.
        run_privately(PRIVATE_DEV, [&] {
            c.make();
            finished f = run_client_in_child({"3"});
            EXPECT_EQ(f.status, 1);
            EXPECT_EQ(f.error, c.error);
            struct stat status;
            // lstat does not follow the link, so only the regular file gets past this test.
            // Reading /dev/zero would never reach an end, and opening a FIFO to read could block.
            if (lstat(CONTROL_PATH, &status) == 0 && S_ISREG(status.st_mode)) {
                EXPECT_EQ(read_file(CONTROL_PATH), "keep");
            }
        });
    }
}
