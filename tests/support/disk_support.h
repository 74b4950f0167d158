// The fixture of the Debian disk tests: each test boots its own QEMU machine
// from a copy of the disk that tools/disk-image built (a Debian 12 system
// with velmora's replacing package installed by dpkg, the stock table with
// its log daemon, cron and SSH server lines turned on) and shuts it down at
// the end. The accounts are root (password "root") and tester (password
// "tester"); root also accepts the key build/disk/ssh-key over SSH.
//
// What the tests need and cannot find here fails them: a test that cannot
// boot its machine is not a pass.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "tests/support/host_files.h"
#include "tests/vm/machine.h"

#ifndef VELMORA_DISK_IMAGE_DIR
#error "VELMORA_DISK_IMAGE_DIR names the folder that tools/disk-image fills"
#endif

// The folder tools/disk-image filled: DISK_IMAGE_DIR, else build/disk.
inline std::string disk_image_dir() {
    const char *from_env = getenv("DISK_IMAGE_DIR");
    return from_env && *from_env ? from_env : VELMORA_DISK_IMAGE_DIR;
}

inline bool disk_file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What is missing for the disk machines, or "".
inline std::string disk_missing() {
    std::string dir = disk_image_dir();
    for (const char *tool : {"qemu-system-x86_64", "dbclient", "dumpe2fs"})
        if (run_reader(std::string("command -v ") + tool + " >/dev/null && echo found") != "found\n")
            return std::string(tool) + " is not installed (tools/setup installs it)";
    for (const char *name : {"/vmlinuz", "/ssh-key", "/velmora/disk.img"})
        if (!disk_file_exists(dir + name)) return "no " + dir + name + " (run tools/disk-image, or tools/disk-test)";
    return "";
}

// The console line of the boot script's step `what` that ended as `how`.
inline std::string boot_step(const std::string &what, const std::string &how) {
    return "boot: " + what + ": " + how;
}

class DebianDisk : public ::testing::Test {
protected:
    std::unique_ptr<vm_machine> vm;
    int ssh_port = 0;

    void SetUp() override {
        std::string missing = disk_missing();
        ASSERT_EQ(missing, "") << "the Debian disk tests cannot run";
        vm = std::make_unique<vm_machine>();
    }

    void TearDown() override {
        if (vm) vm->shut_down();
    }

    // Options for the disk: network forwarded to a free port when `network`.
    vm_disk disk_options(bool network = false, bool restarts = false) {
        vm_disk options;
        options.image = disk_image_dir() + "/velmora/disk.img";
        options.restarts = restarts;
        if (network) {
            ssh_port = vm_free_port();
            options.ssh_port = ssh_port;
        }
        return options;
    }

    // Boots and waits for agetty's login prompt on the serial console.
    std::string boot_to_prompt(const vm_disk &options) {
        std::string failure = vm->boot(options);
        if (failure.empty()) failure = vm->wait_for(" login: ", VM_BOOT_SECONDS);
        return failure;
    }

    // Logs in at the prompt that shows at or after `from`: user name, then
    // the password that login asks for, then waits for the shell.
    std::string log_in(const std::string &user, const std::string &password, size_t from = 0) {
        std::string failure = vm->wait_for(" login: ", VM_BOOT_SECONDS, from);
        if (failure.empty()) {
            from = vm->console().size();
            failure = vm->type(user + "\n");
        }
        if (failure.empty()) failure = vm->wait_for("Password: ", VM_STEP_SECONDS, from);
        if (failure.empty()) failure = vm->type(password + "\n");
        if (failure.empty()) failure = vm->wait_for_shell(VM_STEP_SECONDS);
        return failure;
    }

    // The output of a command in the console shell; a failure fails the test.
    std::string guest(const std::string &command, int seconds = VM_STEP_SECONDS) {
        std::string output;
        std::string failure = vm->run(command, output, seconds);
        EXPECT_EQ(failure, "");
        return output;
    }

    // Runs `command` as root over SSH from the host (dbclient, the key of the
    // image, host key not checked: each image makes its own at first start).
    // Returns the command's output and its exit status after "STATUS=".
    std::string ssh(const std::string &command) {
        return run_reader("timeout 60 dbclient -y -y -i '" + disk_image_dir() + "/ssh-key' -p " +
                          std::to_string(ssh_port) + " root@127.0.0.1 '" + command +
                          "' </dev/null 2>/dev/null; echo STATUS=$?");
    }
};
