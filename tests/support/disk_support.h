// The fixture of the Debian disk tests: each test boots its own QEMU machine
// from copies of the converted server's two disks (tools/disk-convert: a
// Debian 12 server installed with systemd, converted to velmora in a running
// machine by `dpkg -i` of velmora's packages and a reboot) and shuts it down
// at the end. The accounts are root (password "root") and tester (password
// "tester"); root also accepts the key build/disk/ssh-key over SSH.
//
// What the tests need and cannot find here fails them: a test that cannot
// boot its machine is not a pass.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/disk_http.h"
#include "tests/support/disk_login.h"
#include "tests/support/disk_services.h"
#include "tests/support/host_files.h"
#include "tests/qemu/machine.h"

#ifndef VELMORA_DISK_IMAGE_DIR
#error "VELMORA_DISK_IMAGE_DIR names the folder that tools/disk-image fills"
#endif

// The folder tools/disk-image and tools/disk-convert filled: DISK_IMAGE_DIR,
// else build/disk.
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
    for (const char *tool : {"qemu-system-x86_64", "dbclient", "dumpe2fs", "debugfs"})
        if (run_reader(std::string("command -v ") + tool + " >/dev/null && echo found") != "found\n")
            return std::string(tool) + " is not installed (tools/setup installs it)";
    for (const char *name : {"/vmlinuz", "/ssh-key", "/converted/disk.img", "/converted/data.img",
                             "/converted/systemd-interface"})
        if (!disk_file_exists(dir + name)) return "no " + dir + name + " (run tools/disk-convert, or tools/disk-test)";
    return "";
}

// The console line of the boot script's step `what` that ended as `how`.
inline std::string boot_step(const std::string &what, const std::string &how) {
    return "boot: " + what + ": " + how;
}

// nginx's default page as Debian's package installs it.
constexpr const char *NGINX_DEFAULT_PAGE = "<title>Welcome to nginx!</title>";

class DebianDisk : public ::testing::Test {
protected:
    std::unique_ptr<vm_machine> vm;
    int ssh_port = 0;
    int http_port = 0;

    void SetUp() override {
        std::string missing = disk_missing();
        ASSERT_EQ(missing, "") << "the Debian disk tests cannot run";
        vm = std::make_unique<vm_machine>();
    }

    void TearDown() override {
        if (vm) vm->shut_down();
    }

    // The converted server's disks; SSH and HTTP forwarded to free ports
    // when `network`; a restart of the guest restarts QEMU when `restarts`.
    vm_disk disk_options(bool network = false, bool restarts = false) {
        vm_disk options;
        options.image = disk_image_dir() + "/converted/disk.img";
        options.more_images = {disk_image_dir() + "/converted/data.img"};
        options.memory_mb = DISK_MEMORY_MB;
        options.restarts = restarts;
        if (network) {
            ssh_port = vm_free_port();
            options.ssh_port = ssh_port;
            http_port = vm_free_port();
            while (http_port == ssh_port) http_port = vm_free_port();
            options.http_port = http_port;
        }
        return options;
    }

    // The card's name under systemd, before the conversion.
    std::string systemd_interface() {
        std::string name = read_host_file(disk_image_dir() + "/converted/systemd-interface");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        return name;
    }

    // Boots and waits for agetty's login prompt on the serial console.
    std::string boot_to_prompt(const vm_disk &options) {
        std::string failure = vm->boot(options);
        if (failure.empty()) failure = vm->wait_for(" login: ", VM_BOOT_SECONDS);
        return failure;
    }

    std::string log_in(const std::string &user, const std::string &password, size_t from = 0) {
        return disk_log_in(*vm, user, password, from);
    }

    // Waits until no init-script run of the boot or of a level change is
    // left (the prompt comes before them): their lines on the console would
    // mix with a command's output, and a shutdown would cut them short.
    // Returns "" or why not.
    std::string settle(int seconds = VM_BOOT_SECONDS) {
        std::string output;
        std::string failure = vm->run("for i in $(seq " + std::to_string(seconds * 5) +
                                          "); do " + DISK_RC_RUNNING + " || break; sleep 0.2; done; " +
                                          DISK_RC_RUNNING + " || echo settled",
                                      output, seconds + VM_STEP_SECONDS);
        if (failure.empty() && output.find("settled\n") == std::string::npos)
            failure = "the init-script runs went on for " + std::to_string(seconds) + " s:\n" + output;
        return failure;
    }

    // The services with a K link in /etc/rcLEVEL.d whose script says they
    // run: those the way down to `level` must stop through their script.
    std::vector<std::string> running_with_stop_links(char level) {
        std::string names = guest(std::string("for link in /etc/rc") + level +
                                  ".d/K*; do name=${link##*/K[0-9][0-9]};"
                                  " service \"$name\" status >/dev/null 2>&1 && echo \"$name\"; done",
                                  VM_BOOT_SECONDS);
        std::vector<std::string> list;
        for (size_t at = 0, end; (end = names.find('\n', at)) != std::string::npos; at = end + 1)
            if (end > at) list.push_back(names.substr(at, end - at));
        return list;
    }

    // Logs in as root and waits for the init-script runs to end.
    std::string log_in_settled(size_t from = 0) {
        std::string failure = log_in("root", "root", from);
        return failure.empty() ? settle() : failure;
    }

    // The output of a command in the console shell; a failure fails the test.
    std::string guest(const std::string &command, int seconds = VM_STEP_SECONDS) {
        std::string output;
        std::string failure = vm->run(command, output, seconds);
        EXPECT_EQ(failure, "");
        return output;
    }

    // Polls the guest until `command` prints `expected`, for up to about
    // `seconds`; returns what it printed last.
    std::string guest_until(const std::string &command, const std::string &expected, int seconds = 60) {
        // The bound is on the clock: on a slow machine the command itself
        // may take longer than the pause between tries.
        return guest("end=$(($(date +%s) + " + std::to_string(seconds) + ")); while :; do out=$(" + command +
                         "); [ \"$out\" = '" + expected + "' ] && break; [ $(date +%s) -ge $end ] && break; sleep 0.2;"
                         " done; echo \"$out\"",
                     seconds + VM_STEP_SECONDS);
    }

    // Runs `command` as root over SSH from the host (dbclient, the key of the
    // image, host key not checked). Returns the command's output and its
    // exit status after "STATUS=".
    std::string ssh(const std::string &command) {
        return run_reader("timeout 60 dbclient -y -y -i '" + disk_image_dir() + "/ssh-key' -p " +
                          std::to_string(ssh_port) + " root@127.0.0.1 '" + command +
                          "' </dev/null 2>/dev/null; echo STATUS=$?");
    }

    // The first SSH answer to `command`, tried for about a minute.
    std::string ssh_answer(const std::string &command) {
        std::string reply;
        for (int tries = 0; tries < 20; tries++) {
            reply = ssh(command);
            if (reply.find("STATUS=0") != std::string::npos) break;
            sleep(3);
        }
        return reply;
    }

    // The first HTTP reply from the guest's port 80, tried for about a
    // minute.
    std::string http_answer() {
        std::string reply;
        for (int tries = 0; tries < 60 && reply.empty(); tries++) {
            reply = http_get(http_port);
            if (reply.empty()) sleep(1);
        }
        return reply;
    }
};
