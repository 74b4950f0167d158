// Replays the fuzz targets' seed corpora and every input a fuzzer once
// crashed or hung on (fuzz/regressions/<target>/) through the targets' own
// entry functions and checks, each in a forked child with the targets'
// private /etc, /dev, /run and /var/log. A fault that comes back shows as a
// child killed by a signal (abort or a sanitizer) or one that never ends.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "fuzz/fuzz_world.h"
#include "tests/support/host_files.h"

namespace {

struct fuzz_target {
    const char *name;
    int (*entry)(const uint8_t *, size_t);
};

// Test names and messages show the case by its name.
void PrintTo(const fuzz_target &c, std::ostream *os) { *os << c.name; }

const fuzz_target TARGETS[] = {
    {"table_loader", fuzz_table_loader},
    {"state_reader", fuzz_state_reader},
    {"channel_read", fuzz_channel_read},
    {"client_request", fuzz_client_request},
    {"lsb_header", fuzz_lsb_header},
    {"unit_file", fuzz_unit_file},
};

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    closedir(d);
    return files;
}

// Exit status 0 when the input went through; 2 when no private world could
// be made; otherwise how the child ended, as waitpid reports it.
int replay(const fuzz_target &target, const std::string &bytes) {
    pid_t child = fork();
    if (child == 0) {
        if (fuzz_world::enter_private_world() != 0) _exit(2);
        alarm(60);   // a hang ends the child with SIGALRM
        target.entry(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        _exit(0);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

class FuzzRegressions : public ::testing::TestWithParam<fuzz_target> {};

TEST_P(FuzzRegressions, SeedsAndKeptInputsGoThroughTheTargetsChecks) {
    const fuzz_target &target = GetParam();
    std::vector<std::string> inputs = files_in(std::string(VELMORA_FUZZ_DIR) + "/corpus/" + target.name);
    ASSERT_FALSE(inputs.empty()) << "no seeds for " << target.name;
    for (const std::string &kept : files_in(std::string(VELMORA_FUZZ_DIR) + "/regressions/" + target.name))
        inputs.push_back(kept);
    for (const std::string &path : inputs) {
        int status = replay(target, read_host_file(path));
        if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_FAIL() << "cannot run here: no private mount namespace";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << path << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exit status")
            << " (status " << status << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressions, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<fuzz_target> &info) { return std::string(info.param.name); });

}  // namespace
