// The converted Debian 12 server brought down: a pending shutdown
// cancelled, power-off stopping the services through their scripts and
// ending QEMU with both disks clean, and ctrl-alt-del restarting through the
// stock table. (Restarts by `shutdown -r now` are in services.cpp.)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/disk_support.h"

namespace {

// What the root file system's check and mount say after a shutdown that
// did not leave it clean.
const char *const UNCLEAN_SIGNS[] = {"recovering journal", "recovery required", "recovery complete", "was not cleanly",
                                     "repaired", "UNEXPECTED INCONSISTENCY"};

// The console text from `from` on shows a clean check of the root file
// system and none of the signs of an unclean one.
void expect_clean_boot(const std::string &serial, size_t from) {
    std::string boot = serial.substr(from);
    EXPECT_NE(boot.find("root: clean,"), std::string::npos) << boot;
    EXPECT_NE(boot.find(boot_step("check the root file system", "ok")), std::string::npos) << boot;
    for (const char *sign : UNCLEAN_SIGNS) EXPECT_EQ(boot.find(sign), std::string::npos) << sign << "\n" << boot;
}

TEST_F(DebianDisk, APendingShutdownIsCancelled) {
    ASSERT_EQ(boot_to_prompt(disk_options()), "");
    ASSERT_EQ(log_in_settled(), "");
    size_t from = vm->console().size();
    std::string scheduled = guest("shutdown -h +1 'disk test going down'; echo exit=$?");
    EXPECT_NE(scheduled.find("exit=0\n"), std::string::npos) << scheduled;
    // The root session on the console is warned, and logins are closed
    // (the time is within five minutes).
    ASSERT_EQ(vm->wait_for("disk test going down", VM_STEP_SECONDS, from), "");
    EXPECT_EQ(guest("test -e /run/nologin && echo closed"), "closed\n");
    std::string cancelled = guest("shutdown -c; echo exit=$?");
    EXPECT_NE(cancelled.find("cancelled"), std::string::npos) << cancelled;
    EXPECT_NE(cancelled.find("exit=0\n"), std::string::npos) << cancelled;
    EXPECT_EQ(guest("for i in $(seq 50); do pgrep -x shutdown >/dev/null || break; sleep 0.2; done;"
                    " pgrep -l -x shutdown; test -e /run/nologin && echo still-closed; echo checked"),
              "checked\n");
    // Past the time the machine still runs at its level.
    sleep(70);
    ASSERT_TRUE(vm->alive()) << vm->tail();
    EXPECT_EQ(guest("runlevel"), "N 2\n");
    EXPECT_EQ(vm->console().find("Switching to runlevel: 0", from), std::string::npos) << vm->tail();
}

TEST_F(DebianDisk, PoweroffEndsQemuWithTheFileSystemClean) {
    ASSERT_EQ(boot_to_prompt(disk_options()), "");
    ASSERT_EQ(log_in_settled(), "");
    std::vector<std::string> stopped = running_with_stop_links('0');
    for (const char *name : {"nginx", "dropbear", "udev"})
        EXPECT_NE(std::find(stopped.begin(), stopped.end(), name), stopped.end()) << name;
    // The network's script has no status, yet was started at boot.
    stopped.push_back("networking");
    size_t from = vm->console().size();
    ASSERT_EQ(vm->type("poweroff\n"), "");
    ASSERT_EQ(vm->wait_for_end(VM_BOOT_SECONDS), "");
    EXPECT_TRUE(WIFEXITED(vm->exit_status) && WEXITSTATUS(vm->exit_status) == 0) << vm->exit_status;
    std::string down = vm->console().substr(from);
    EXPECT_NE(down.find("Switching to runlevel: 0"), std::string::npos) << down;
    EXPECT_NE(down.find("reboot: Power down"), std::string::npos) << down;
    // The services were stopped by their scripts (K links of level 0).
    for (const std::string &name : stopped) EXPECT_NE(down.find(name + ": ok"), std::string::npos) << name << "\n" << down;
    EXPECT_EQ(down.find("FAILED"), std::string::npos) << down;
    // Seen from the host, on the disks the machine used: the root and /srv
    // (the second disk's first partition, 1 MiB in).
    ASSERT_EQ(vm->more_copies.size(), 1u);
    for (const std::string &file_system : {vm->disk_copy, vm->more_copies[0] + "?offset=1048576"}) {
        std::string header = run_reader("dumpe2fs -h '" + file_system + "' 2>&1");
        EXPECT_NE(header.find("Filesystem state:         clean\n"), std::string::npos) << file_system << "\n" << header;
        // A journaled file system shows "clean" even while mounted
        // writable; a journal the next mount would replay shows here.
        size_t features = header.find("Filesystem features:");
        ASSERT_NE(features, std::string::npos) << file_system << "\n" << header;
        std::string feature_line = header.substr(features, header.find('\n', features) - features);
        EXPECT_EQ(feature_line.find("needs_recovery"), std::string::npos) << file_system << "\n" << feature_line;
    }
    // The machine wrote to it: the shutdown record is there.
    std::string wtmp = run_reader("debugfs -R 'cat /var/log/wtmp' '" + vm->disk_copy + "' 2>/dev/null | strings");
    EXPECT_NE(wtmp.find("shutdown"), std::string::npos);
}

TEST_F(DebianDisk, CtrlAltDelRestartsThroughTheStockTable) {
    ASSERT_EQ(boot_to_prompt(disk_options(false, true)), "");
    size_t from = vm->console().size();
    ASSERT_EQ(vm->monitor_command("sendkey ctrl-alt-delete"), "");
    ASSERT_EQ(vm->wait_for("Switching to runlevel: 6", VM_STEP_SECONDS, from), "");
    size_t down = vm->console().find("Switching to runlevel: 6", from);
    ASSERT_EQ(vm->wait_for("Run /sbin/init as init process", VM_BOOT_SECONDS, down), "");
    size_t second = vm->console().find("Run /sbin/init as init process", down);
    ASSERT_EQ(vm->wait_for(" login: ", VM_BOOT_SECONDS, second), "");
    // From the way down on: the kernel replays a journal when it mounts
    // the root, before it runs /sbin/init.
    expect_clean_boot(vm->console(), down);
    ASSERT_EQ(log_in_settled(second), "");
    std::string history = guest("last -x -w | awk '/^(reboot|shutdown)/ { print $1, $2, $3 }' | head -n 3");
    EXPECT_EQ(history, "reboot system boot\nshutdown system down\nreboot system boot\n") << history;
}

}  // namespace
