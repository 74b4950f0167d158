// A login on the serial console of a Debian disk's machine, for the disk
// tests and the tool that converts the disk: agetty's prompt, the user name,
// the password that login asks for, then a shell that answers.
#pragma once

#include <string>

#include "tests/qemu/machine.h"

// Logs in at the prompt that shows at or after byte `from` of the console;
// returns "" or why it failed.
inline std::string disk_log_in(vm_machine &vm, const std::string &user, const std::string &password,
                               size_t from = 0) {
    std::string failure = vm.wait_for(" login: ", VM_BOOT_SECONDS, from);
    if (failure.empty()) {
        from = vm.console().size();
        failure = vm.type(user + "\n");
    }
    if (failure.empty()) failure = vm.wait_for("Password: ", VM_STEP_SECONDS, from);
    if (failure.empty()) failure = vm.type(password + "\n");
    if (failure.empty()) failure = vm.wait_for_shell(VM_STEP_SECONDS);
    return failure;
}
