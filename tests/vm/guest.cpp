// What is checked from inside the running machine through its console shell:
// level changes and the re-exec keep pid 1's children, the system log
// daemon's file, the SELinux policy step and the power-off at level 0.
#include <sys/wait.h>

#include <cstdlib>
#include <ostream>
#include <vector>

#include "tests/vm/support.h"
#include "base/version.h"

namespace {

// A service of levels 2 to 5 that records its process id.
const vm_file SERVICE = {"/bin/vm-service",
                         "#!/bin/sh\necho $$ > /tmp/vm-service.pid\nexec sleep 100000\n", 0755};

// The parent of process `pid` inside the machine, or "" when it is gone.
std::string parent_command(const std::string &pid) {
    return "sed -n 's/^PPid:[[:space:]]*//p' /proc/" + pid + "/status";
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST_F(VirtualMachine, LevelChangeAndReexecKeepTheChildrenOfPid1) {
    vm_options options{vm_inittab({}, {"sv:2345:respawn:/bin/vm-service"}), {SERVICE}, {}, {}, false};
    ASSERT_EQ(boot_to_shell(options), "");
    std::string service = trimmed(guest("cat /tmp/vm-service.pid"));
    std::string shell = trimmed(guest("echo $$"));
    ASSERT_FALSE(service.empty());
    ASSERT_EQ(trimmed(guest(parent_command(service))), "1");
    ASSERT_EQ(trimmed(guest(parent_command(shell))), "1");

    // A re-executed pid 1 starts with the environment it set for itself;
    // the kernel gave it none of PATH.
    const std::string pid1_path = "PATH=/bin:/usr/bin:/sbin:/usr/sbin";
    std::string environment = guest("tr '\\000' '\\n' < /proc/1/environ");
    ASSERT_EQ(environment.find(pid1_path), std::string::npos) << environment;

    // velmora's console messages are written without blocking and may be
    // dropped while the console is busy, so the tests judge by the records,
    // the title and the environment, which are never lost. Each poll is one
    // round trip through the shell.
    guest("init 5");
    std::string who;
    for (int i = 0; i < 100 && who.find("run-level 5") == std::string::npos; i++) who = guest("who -r");
    EXPECT_NE(who.find("run-level 5"), std::string::npos) << who;

    guest("init U");
    for (int i = 0; i < 100 && environment.find(pid1_path) == std::string::npos; i++)
        environment = guest("tr '\\000' '\\n' < /proc/1/environ");
    EXPECT_NE(environment.find(pid1_path), std::string::npos) << "pid 1 did not re-execute: " << environment;
    std::string title;
    for (int i = 0; i < 100 && title.find("init [5]") != 0; i++) title = guest("tr '\\000' ' ' < /proc/1/cmdline");
    EXPECT_EQ(title.substr(0, 8), "init [5]") << title;

    // The same processes, still children of pid 1, and the service was not
    // started again.
    EXPECT_EQ(trimmed(guest("cat /tmp/vm-service.pid")), service);
    EXPECT_EQ(trimmed(guest(parent_command(service))), "1");
    EXPECT_EQ(trimmed(guest("echo $$")), shell);
    EXPECT_EQ(trimmed(guest(parent_command(shell))), "1");
    who = guest("who -r");
    EXPECT_NE(who.find("run-level 5"), std::string::npos) << who;
    std::string last = guest("last -x");
    EXPECT_EQ(count_of(last, "runlevel (to lvl 3)"), 1u) << last;
    EXPECT_EQ(count_of(last, "runlevel (to lvl 5)"), 1u) << last;
    EXPECT_EQ(count_of(last, "reboot   system boot"), 1u) << last;
    EXPECT_EQ(count_of(vm->console(), "version " VELMORA_VERSION " booting"), 1u);
}

// velmora's messages reach the distribution's system log daemon through
// /dev/log with the identity "init"; the banner comes before the daemon runs
// and only goes to the console.
TEST_F(VirtualMachine, MessagesReachTheSystemLogDaemonsFileAsInit) {
    ASSERT_EQ(boot_to_shell({}), "");
    guest("init 2");
    std::string log;
    for (int i = 0; i < 100 && log.find("Switching to runlevel: 2") == std::string::npos; i++)
        log = guest("grep ' init: ' /var/log/messages");
    EXPECT_EQ(count_of(log, " init: Entering runlevel: 3\n"), 1u) << log;
    EXPECT_EQ(count_of(log, " init: Switching to runlevel: 2\n"), 1u) << log;
    EXPECT_EQ(log.find("booting"), std::string::npos) << log;
}

struct policy_case {
    const char *name;
    bool policy;                             // the policy overlay in the image
    std::vector<std::string> kernel_words;   // before "--"
    bool loaded;
};

void PrintTo(const policy_case &c, std::ostream *out) { *out << c.name; }

class PolicyStep : public VirtualMachine, public ::testing::WithParamInterface<policy_case> {};

// With SELinux on and a policy in the image, velmora loads it and
// re-executes itself with the marker in its environment; /proc/1/environ
// shows the environment an image started with, so the marker there proves
// the re-exec. Otherwise the load fails and the boot goes on.
TEST_P(PolicyStep, LoadsThePolicyOnceOrBootsOn) {
    const policy_case &c = GetParam();
    vm_options options{vm_inittab({}, {"rp:3:wait:/bin/vm-report"}), {}, c.kernel_words, {}, c.policy};
    ASSERT_EQ(boot_to_shell(options), "");
    // The report runs beside the shell: let it finish before the shell's
    // commands, or its lines mix with their output.
    ASSERT_EQ(vm->wait_for("VM-REPORT END", VM_STEP_SECONDS), "");
    std::string serial = vm->console();
    EXPECT_EQ(vm_report_value(serial, "SELINUX_INIT"), "YES") << vm->tail();
    EXPECT_EQ(count_of(serial, "version " VELMORA_VERSION " booting"), 1u);
    EXPECT_EQ(serial.find("Unable to load SELinux Policy"), std::string::npos);
    std::string environment = guest("tr '\\000' '\\n' < /proc/1/environ");
    std::string enforce = guest("cat /sys/fs/selinux/enforce 2>/dev/null; echo");
    std::string policy_bytes = trimmed(guest("cat /sys/fs/selinux/policy 2>/dev/null | wc -c"));
    // The kernel reports each policy load with its capabilities.
    size_t loads = count_of(serial, "policy capability network_peer_controls");
    if (c.loaded) {
        EXPECT_NE(environment.find("SELINUX_INIT=YES\n"), std::string::npos) << environment;
        EXPECT_EQ(trimmed(enforce), "0");
        EXPECT_GT(atol(policy_bytes.c_str()), 100000) << policy_bytes;
        EXPECT_EQ(loads, 1u) << vm->tail();
    } else {
        EXPECT_EQ(environment.find("SELINUX_INIT"), std::string::npos) << environment;
        EXPECT_EQ(policy_bytes, "0");
        EXPECT_EQ(loads, 0u) << vm->tail();
    }
}

const std::vector<std::string> SELINUX_ON = {"selinux=1", "security=selinux", "enforcing=0", "audit=0"};

INSTANTIATE_TEST_SUITE_P(SELinux, PolicyStep,
                         ::testing::Values(policy_case{"policy", true, SELINUX_ON, true},
                                           policy_case{"no_policy", false, SELINUX_ON, false},
                                           policy_case{"selinux_off", true, {}, false}),
                         [](const ::testing::TestParamInfo<policy_case> &info) {
                             return std::string(info.param.name);
                         });

// Level 0 ends the machine through the image's power-off helper.
TEST_F(VirtualMachine, LevelZeroPowersTheMachineOff) {
    ASSERT_EQ(boot_to_shell({}), "");
    size_t before = vm->console().size();
    ASSERT_EQ(vm->type("init -t 1 0\n"), "");
    ASSERT_EQ(vm->wait_for("reboot: Power down", VM_STEP_SECONDS, before), "");
    ASSERT_EQ(vm->wait_for_end(VM_STEP_SECONDS), "");
    EXPECT_TRUE(WIFEXITED(vm->exit_status) && WEXITSTATUS(vm->exit_status) == 0) << vm->exit_status;
    EXPECT_EQ(vm->console().find("Kernel panic"), std::string::npos) << vm->tail();
}

}  // namespace
