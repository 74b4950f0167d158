// An X-Interactive boot script (a passphrase prompt) and the level's getty
// on the same console: the init-script runner goes on with the boot stage
// in the background while pid 1 starts the level's entries, so a getty
// that came up while the prompt waited would read the typed line, or turn
// the terminal's echo back on and show it.
#include <string>

#include "tests/vm/support.h"

namespace {

// Asks on the console with the echo off, as a passphrase prompt does, and
// tells how long the line it read was, never the line itself.
const vm_file ASKPASS = {"/etc/init.d/askpass",
                         "#!/bin/sh\n"
                         "### BEGIN INIT INFO\n"
                         "# Provides:          askpass\n"
                         "# Required-Start:\n"
                         "# Required-Stop:\n"
                         "# Default-Start:     S\n"
                         "# Default-Stop:\n"
                         "# X-Interactive:     true\n"
                         "# Short-Description: asks for a passphrase on the console\n"
                         "### END INIT INFO\n"
                         "[ \"$1\" = start ] || exit 0\n"
                         "stty -echo\n"
                         "printf 'Passphrase for vm-disk: '\n"
                         "read -r answer\n"
                         "stty echo\n"
                         "echo\n"
                         "echo \"VM-ASKPASS read ${#answer} characters\"\n",
                         0755};

// Prints a line once the console getty's shell runs: a shell whose parent
// is pid 1 (agetty executes it in its own place).
const vm_file GETTY_UP = {"/bin/vm-getty-up",
                          "#!/bin/sh\n"
                          "while :; do\n"
                          "  for p in /proc/[0-9]*; do\n"
                          "    [ \"$(cat $p/comm 2>/dev/null)\" = sh ] || continue\n"
                          "    [ \"$(sed -n 's/^PPid:[[:space:]]*//p' $p/status 2>/dev/null)\" = 1 ] || continue\n"
                          "    echo \"VM-GETTY-SHELL ${p#/proc/}\"; exit 0\n"
                          "  done\n"
                          "  sleep 0.2\n"
                          "done\n",
                          0755};

const char SECRET[] = "hunter2xyz";

}  // namespace

// The prompt shows during the boot; once the level's getty shell would be
// up, the operator types the passphrase. The script must read the whole
// line and nothing may show it: no echo, no shell complaining of it.
TEST_F(VirtualMachine, InteractiveBootScriptKeepsTheConsoleFromTheGetty) {
    // The runner goes by the link's name only; the archive holds files.
    vm_options options{vm_inittab({}, {"rs::sysinit:/sbin/velmora-rc S", "gu:3:once:/bin/vm-getty-up"}),
                       {ASKPASS, GETTY_UP, {"/etc/rcS.d/S01askpass", "", 0644}},
                       {},
                       {},
                       false};
    ASSERT_EQ(boot_until(options, "Passphrase for vm-disk: "), "") << vm->tail();

    // If the level starts while the prompt waits, give its getty's shell
    // the time to come up and read the console.
    bool level_started = vm->wait_for("Entering runlevel: 3", 30).empty();
    bool getty_up = level_started && vm->wait_for("VM-GETTY-SHELL", 30).empty();
    if (getty_up) {
        size_t at = vm->console().size();
        vm->wait_for("never shown", 5, at);
    }
    size_t typed_at = vm->console().size();
    ASSERT_EQ(vm->type(std::string(SECRET) + "\n"), "");

    std::string read_line = "VM-ASKPASS read " + std::to_string(sizeof SECRET - 1) + " characters";
    std::string got = vm->wait_for(read_line, VM_STEP_SECONDS, typed_at);
    std::string after = vm->console().substr(typed_at);
    EXPECT_EQ(got, "") << "the boot script did not read the typed line (level started: " << level_started
                       << ", getty shell up: " << getty_up << ")\n"
                       << after;
    EXPECT_EQ(after.find(SECRET), std::string::npos) << "the passphrase showed on the console\n" << after;
    // The level comes once the script has its answer, not before.
    EXPECT_FALSE(level_started) << "the level started while the prompt waited";
    EXPECT_EQ(vm->wait_for("VM-GETTY-SHELL", VM_STEP_SECONDS), "") << vm->tail();
}
