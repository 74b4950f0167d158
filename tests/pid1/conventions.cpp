// Every program answers --help, --version and a wrong option alike: the
// usage on standard output and status 0, its name and the release on
// standard output and status 0, the usage on standard error and a failing
// status. pid 1's client keeps its own words: any option but -t and -e is
// its usage on standard error and status 1, --help included.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/version.h"

namespace {

struct outcome {
    int status = -1;
    std::string out, err;
};

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)got);
    close(fd);
    return text;
}

// Runs `binary` under the name `name` with one argument; standard input is
// /dev/null, the two outputs are read apart (each small enough for a pipe).
outcome run(const char *binary, const std::string &name, const std::string &word) {
    outcome result;
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char *> argv = {const_cast<char *>(name.c_str()), const_cast<char *>(word.c_str()), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, binary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (spawned != 0) {
        close(out[0]);
        close(err[0]);
        return result;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.out = drain(out[0]);
    result.err = drain(err[0]);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

struct program {
    const char *binary;
    std::string name;
    std::string usage_start;   // how its usage text begins
};

}  // namespace

TEST(Conventions, HelpVersionAndAWrongOptionInEveryProgram) {
    const std::vector<program> programs = {
        {VELMORA_SHUTDOWN_BINARY, "shutdown", "Usage: shutdown [-r|-h|-P|-H]"},
        {VELMORA_HALT_BINARY, "halt", "Usage: halt [-f] [-w] [-d] [-n] [-p]\n"},
        {VELMORA_HALT_BINARY, "poweroff", "Usage: poweroff [-f] [-w] [-d] [-n]\n"},
        {VELMORA_HALT_BINARY, "reboot", "Usage: reboot [-f] [-w] [-d] [-n]\n"},
        {VELMORA_RUNLEVEL_BINARY, "runlevel", "Usage: runlevel [utmp]\n"},
        {VELMORA_DOWN_BINARY, "velmora-down", "Usage: velmora-down [-f] [-t SECONDS]"},
        {VELMORA_ADMIN_BINARY, "velmora", "usage: velmora check"},
        {VELMORA_RC_BINARY, "velmora-rc", "usage: velmora-rc [--foreground] LEVEL"},
    };
    for (const program &p : programs) {
        SCOPED_TRACE(p.name);
        outcome help = run(p.binary, p.name, "--help");
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(p.usage_start, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");

        outcome version = run(p.binary, p.name, "--version");
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, p.name + " (velmora) " VELMORA_VERSION "\n");
        EXPECT_EQ(version.err, "");

        outcome wrong = run(p.binary, p.name, "--no-such-option");
        EXPECT_NE(wrong.status, 0);
        EXPECT_EQ(wrong.out, "");
        EXPECT_NE(wrong.err.find(p.usage_start), std::string::npos) << wrong.err;
    }

    // The client, run as the superuser outside pid 1, fails on the option
    // before it opens the channel.
    ASSERT_EQ(geteuid(), 0u) << "the client answers only the superuser; run the tests as root";
    for (const char *word : {"--help", "--version", "-x"}) {
        SCOPED_TRACE(word);
        outcome client = run(VELMORA_INIT_BINARY, "init", word);
        EXPECT_EQ(client.status, 1);
        EXPECT_EQ(client.out, "");
        EXPECT_NE(client.err.find("Usage: init 0123456SsQqAaBbCcUu\n"), std::string::npos) << client.err;
    }
}
