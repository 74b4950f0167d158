// How the boot reaches its first level on a real kernel: the operator's
// answer on the serial console when the table names no default, and the
// kernel command-line words that reach pid 1.
#include <ostream>
#include <vector>

#include "tests/vm/support.h"
#include "base/version.h"

namespace {

// The prompt as the serial line shows it (onlcr turns its "\n" into "\r\n").
constexpr const char *PROMPT = "\r\nEnter runlevel: ";

TEST_F(VirtualMachine, AsksForTheLevelOnTheConsoleWithoutInitdefault) {
    ASSERT_EQ(boot_until({vm_inittab({"id"}, {}), {}, {}, {}, false}, PROMPT), "");
    // An answer that is no level brings the prompt again.
    size_t before = vm->console().size();
    ASSERT_EQ(vm->type("q\n"), "");
    ASSERT_EQ(vm->wait_for(PROMPT, VM_STEP_SECONDS, before), "");
    ASSERT_EQ(vm->type("5\n"), "");
    ASSERT_EQ(vm->wait_for("Entering runlevel: 5", VM_STEP_SECONDS), "");
    ASSERT_EQ(vm->wait_for_shell(VM_STEP_SECONDS), "");
    std::string serial = vm->console();
    EXPECT_EQ(count_of(serial, PROMPT), 2u) << vm->tail();
    EXPECT_EQ(serial.find("Entering runlevel: q"), std::string::npos);
    std::string who = guest("who -r");
    EXPECT_NE(who.find("run-level 5"), std::string::npos) << who;
}

struct word_case {
    const char *name;
    std::vector<std::string> words;     // after "--"
    const char *initdefault;            // the table's default level
    std::vector<std::string> in_order;  // console texts, in this order
    std::vector<std::string> absent;    // console texts that must not show
};

void PrintTo(const word_case &c, std::ostream *out) { *out << c.name; }

class CommandLineWord : public VirtualMachine, public ::testing::WithParamInterface<word_case> {};

// Every case has an entry of level S that reports, and one of the levels 3
// and 5 that reports. The kernel reads "quiet" itself unless it comes after
// "--"; from there every word reaches pid 1.
TEST_P(CommandLineWord, ChoosesTheFirstLevel) {
    const word_case &c = GetParam();
    std::string table = vm_inittab({"id"}, {std::string("id:") + c.initdefault + ":initdefault:",
                                            "su:S:wait:/bin/vm-event single-user",
                                            "lv:35:wait:/bin/vm-event level"});
    vm_options options{table, {}, {}, c.words, false};
    ASSERT_EQ(boot_until(options, c.in_order.back()), "");
    std::string serial = vm->console();
    size_t at = 0;
    for (const std::string &text : c.in_order) {
        size_t found = serial.find(text, at);
        ASSERT_NE(found, std::string::npos) << "'" << text << "' missing or out of order" << vm->tail();
        at = found + text.size();
    }
    for (const std::string &text : c.absent) EXPECT_EQ(serial.find(text), std::string::npos) << text << vm->tail();
}

const std::string BANNER = vm_console_message("version " VELMORA_VERSION " booting");
const std::string SYSINIT = "VM-SYSINIT done";

INSTANTIATE_TEST_SUITE_P(
    Words, CommandLineWord,
    ::testing::Values(
        // The table's default level when no word names one.
        word_case{"none", {}, "5", {BANNER, SYSINIT, "Entering runlevel: 5",
                                    "VM-EVENT level 1 RUNLEVEL=5"},
                  {"VM-EVENT single-user", "Entering runlevel: 3"}},
        // A level word wins over the table's default.
        word_case{"level", {"3"}, "5", {BANNER, SYSINIT, "Entering runlevel: 3",
                                        "VM-EVENT level 1 RUNLEVEL=3"},
                  {"VM-EVENT single-user", "Entering runlevel: 5"}},
        // Single-user mode first, without an announcement; when its entry
        // has ended, the default level follows.
        word_case{"single", {"single"}, "5", {SYSINIT, "VM-EVENT single-user 1 RUNLEVEL=S",
                                              "Entering runlevel: 5",
                                              "VM-EVENT level 1 RUNLEVEL=5"},
                  {"Entering runlevel: S"}},
        // The last level word wins.
        word_case{"single_then_level", {"single", "3"}, "5", {SYSINIT, "Entering runlevel: 3"},
                  {"VM-EVENT single-user", "Entering runlevel: 5"}},
        // No banner, but the level is still announced.
        word_case{"quiet", {"quiet"}, "5", {SYSINIT, "Entering runlevel: 5",
                                            "VM-EVENT level 1 RUNLEVEL=5"},
                  {"version " VELMORA_VERSION " booting"}}),
    [](const ::testing::TestParamInfo<word_case> &info) { return std::string(info.param.name); });

// "emergency" runs the emergency shell (the image's /sbin/sulogin) to its
// end before the table is read; then the boot goes on.
TEST_F(VirtualMachine, EmergencyWordRunsTheEmergencyShellBeforeTheTable) {
    vm_options options{"", {}, {}, {"emergency"}, false};
    ASSERT_EQ(boot_until(options, "VM-EMERGENCY shell"), "");
    ASSERT_EQ(vm->wait_for_shell(VM_STEP_SECONDS), "");
    // /proc is the sysinit script's to mount; borrowed for one look.
    std::string title = guest("mount -t proc proc /proc && tr '\\000' ' ' < /proc/1/cmdline; umount /proc");
    EXPECT_EQ(title.substr(0, 9), "init boot") << title;
    // Nothing of the table has run while the emergency shell is there.
    EXPECT_EQ(vm->console().find("VM-SYSINIT"), std::string::npos) << vm->tail();
    ASSERT_EQ(vm->type("exit\n"), "");
    ASSERT_EQ(vm->wait_for("Entering runlevel: 3", VM_BOOT_SECONDS), "");
    std::string serial = vm->console();
    size_t shell = serial.find("VM-EMERGENCY shell");
    size_t sysinit = serial.find("VM-SYSINIT done");
    EXPECT_LT(serial.find(BANNER), shell);
    EXPECT_LT(shell, sysinit);
    EXPECT_EQ(count_of(serial, "VM-EMERGENCY shell"), 1u);
}

}  // namespace
