// Behaviour that only a real kernel shows: velmora boots as pid 1 of a QEMU
// virtual machine (software emulation) built by tools/vm-image. These tests
// cover the boot into the default level with its accounting records, the
// console the kernel gives, and the two keys the kernel turns into signals.
#include <cstdio>
#include <sstream>
#include <ostream>
#include <vector>

#include "tests/vm/support.h"
#include "base/version.h"

namespace {

// The table with the event entries counting their runs, and a report entry
// that runs once at level 3.
const std::vector<std::string> EVENT_LINES = {
    "ca::ctrlaltdel:/bin/vm-event ctrlaltdel",
    "kb::kbrequest:/bin/vm-event kbrequest",
    "rp:3:wait:/bin/vm-report",
};

vm_options event_options() { return {vm_inittab({"ca", "kb"}, EVENT_LINES), {}, {}, {}, false}; }

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::stringstream in(text);
    std::string word;
    while (in >> word) {
        if (!word.empty() && word.back() == ';') word.pop_back();
        words.push_back(word);
    }
    return words;
}

TEST_F(VirtualMachine, BootsThroughSysinitIntoTheDefaultLevelWithItsRecords) {
    // Seen from here: when the kernel hands over to pid 1, and when velmora
    // enters the level.
    ASSERT_EQ(boot_until(event_options(), "Run /sbin/init as init process"), "");
    double handed_over = vm->seconds();
    ASSERT_EQ(vm->wait_for("Entering runlevel: 3", VM_BOOT_SECONDS), "");
    double booted = vm->seconds();
    ASSERT_EQ(vm->wait_for_shell(VM_STEP_SECONDS), "");
    // The report runs beside the shell; its lines must not mix with the
    // output of the shell's commands below.
    ASSERT_EQ(vm->wait_for("VM-REPORT END", VM_STEP_SECONDS), "");
    std::string serial = vm->console();
    size_t banner = serial.find(vm_console_message("version " VELMORA_VERSION " booting"));
    size_t sysinit = serial.find("VM-SYSINIT done\r\n");
    size_t level = serial.find("Entering runlevel: 3");
    ASSERT_NE(banner, std::string::npos) << vm->tail();
    ASSERT_NE(sysinit, std::string::npos) << vm->tail();
    EXPECT_LT(banner, sysinit);
    EXPECT_LT(sysinit, level);
    EXPECT_EQ(count_of(serial, "version " VELMORA_VERSION " booting"), 1u);
    // The sysinit script reports each of its own failures.
    EXPECT_EQ(serial.find("VM-SYSINIT "), sysinit) << vm->tail();
    EXPECT_EQ(vm_report_value(serial, "PID1").substr(0, 8), "init [3]");
    EXPECT_EQ(vm_report_value(serial, "RUNLEVEL"), "3");
    EXPECT_EQ(vm_report_value(serial, "PREVLEVEL"), "N");

    // The records, read inside the machine by the distribution's readers.
    std::string who = guest("who -r");
    EXPECT_NE(who.find("run-level 3"), std::string::npos) << who;
    std::string last = guest("last -x");
    EXPECT_EQ(count_of(last, "reboot   system boot"), 1u) << last;
    EXPECT_EQ(count_of(last, "runlevel (to lvl 3)"), 1u) << last;

    printf("[          ] level 3 entered %.1f s after QEMU's start, %.1f s after the kernel ran pid 1\n", booted,
           booted - handed_over);
}

// Without a policy in the image the load fails in permissive mode, and the
// boot goes on; the marker reaches the children through pid 1's environment.
TEST_F(VirtualMachine, ChildrenRunOnTheConsoleTheKernelGaveWithTheSecurityMarker) {
    // Without the console shell, whose getty sets modes of its own.
    ASSERT_EQ(boot_until({vm_inittab({"co"}, {"rp:3:wait:/bin/vm-report"}), {}, {}, {}, false}, "VM-REPORT END"), "");
    std::string serial = vm->console();
    EXPECT_EQ(vm_report_value(serial, "CONSOLE"), "/dev/console") << vm->tail();
    EXPECT_EQ(vm_report_value(serial, "TTY"), "/dev/console");
    // /dev/console is the serial line that the kernel was told to use.
    EXPECT_EQ(vm_report_value(serial, "ACTIVE"), "ttyS0");
    EXPECT_EQ(vm_report_value(serial, "SELINUX_INIT"), "YES");
    EXPECT_EQ(serial.find("Unable to load SELinux Policy"), std::string::npos);

    // velmora put the console into its fixed modes (at boot and for the
    // waited-for entry): a serial line starts with iexten, echoe and echok on
    // and kill = ^U, and keeps the speed that the kernel set.
    std::string stty = vm_report_value(serial, "STTY");
    std::vector<std::string> modes = words_of(stty);
    std::string missing;
    for (const char *mode : {"-iexten", "-echoe", "-echok", "echoprt", "echoctl", "echoke", "icanon", "isig", "ixany",
                             "ixon", "icrnl", "ignpar", "onlcr", "opost", "cread", "clocal", "hupcl", "-crtscts",
                             "115200"}) {
        bool found = false;
        for (const std::string &word : modes) found = found || word == mode;
        if (!found) missing += std::string(" ") + mode;
    }
    for (const char *control : {"intr = ^C", "quit = ^\\", "erase = ^?", "kill = ^X", "eof = ^D", "start = ^Q",
                                "stop = ^S", "susp = ^Z", "min = 1", "time = 0"})
        if (stty.find(control) == std::string::npos) missing += std::string(" [") + control + "]";
    EXPECT_EQ(missing, "") << "stty -a on the console: " << stty;
}

struct key_case {
    const char *key;    // as the QEMU monitor names it
    const char *event;  // the entry it must start
    const char *other;  // the entry it must not start
};

void PrintTo(const key_case &c, std::ostream *out) { *out << c.key; }

class KeySignal : public VirtualMachine, public ::testing::WithParamInterface<key_case> {};

// ctrl-alt-del reaches pid 1 as SIGINT only because velmora asked for it
// (otherwise the kernel restarts the machine and QEMU ends); Alt+Up is bound
// to the keyboard request by the image's keymap, and the kernel signals
// whoever issued KDSIGACCEPT, which only velmora does.
TEST_P(KeySignal, RunsItsEntryAtEachPressWithoutRestart) {
    const key_case &key = GetParam();
    // Pid 1 has disabled the key by the time the level is entered.
    ASSERT_EQ(boot_until(event_options(), "Entering runlevel: 3"), "");
    for (int run = 1; run <= 2; run++) {
        size_t before = vm->console().size();
        ASSERT_EQ(vm->monitor_command(std::string("sendkey ") + key.key), "");
        std::string expected = std::string("VM-EVENT ") + key.event + " " + std::to_string(run) + " RUNLEVEL=3";
        ASSERT_EQ(vm->wait_for(expected, VM_STEP_SECONDS, before), "") << "press " << run;
    }
    std::string serial = vm->console();
    EXPECT_TRUE(vm->alive()) << "the machine ended" << vm->tail();
    EXPECT_EQ(count_of(serial, std::string("VM-EVENT ") + key.event), 2u) << vm->tail();
    EXPECT_EQ(count_of(serial, std::string("VM-EVENT ") + key.other), 0u) << vm->tail();
    EXPECT_EQ(count_of(serial, "version " VELMORA_VERSION " booting"), 1u);
    EXPECT_EQ(serial.find("reboot: Restarting system"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeySignal,
                         ::testing::Values(key_case{"ctrl-alt-delete", "ctrlaltdel", "kbrequest"},
                                           key_case{"alt-up", "kbrequest", "ctrlaltdel"}),
                         [](const ::testing::TestParamInfo<key_case> &info) {
                             return std::string(info.param.event);
                         });

}  // namespace
