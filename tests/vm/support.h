// The fixture of the VM tests: each test boots its own machine (tools/vm-test
// runs several test binaries' shards at once) and shuts it down at the end.
//
// The image's table (tools/vm.inittab) has a sysinit script that prints
// "VM-SYSINIT done" (and "VM-SYSINIT <what> not ..." on a failure), a root
// shell on the console at levels 2 to 5, echo lines for ctrl-alt-del and the
// keyboard request, and the power-off helper at level 0. Tests add or replace
// lines with vm_inittab. Helpers in the image: /bin/vm-report prints
// "VM-REPORT NAME=value" lines of what a child of pid 1 sees; /bin/vm-event
// NAME prints "VM-EVENT NAME <run count> RUNLEVEL=<level>", the count kept in
// /tmp, which a restart would empty.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/host_files.h"
#include "tests/qemu/machine.h"

class VirtualMachine : public ::testing::Test {
protected:
    std::unique_ptr<vm_machine> vm;

    void SetUp() override {
        std::string reason = vm_unavailable_reason();
        if (!reason.empty()) GTEST_FAIL() << "cannot run here: " << reason;
        vm = std::make_unique<vm_machine>();
    }

    void TearDown() override {
        if (vm) vm->shut_down();
    }

    // Boots with `options` and waits for `text` on the console.
    std::string boot_until(const vm_options &options, const std::string &text) {
        std::string failure = vm->boot(options);
        if (failure.empty()) failure = vm->wait_for(text, VM_BOOT_SECONDS);
        return failure;
    }

    // Boots with `options` into level `level` and waits for the console
    // shell.
    std::string boot_to_shell(const vm_options &options, char level = '3') {
        std::string failure = boot_until(options, std::string("Entering runlevel: ") + level);
        if (failure.empty()) failure = vm->wait_for_shell(VM_STEP_SECONDS);
        return failure;
    }

    // The output of a command in the console shell; a failure fails the test.
    std::string guest(const std::string &command) {
        std::string output;
        std::string failure = vm->run(command, output);
        EXPECT_EQ(failure, "");
        return output;
    }
};
