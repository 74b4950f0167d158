// A login on the serial console of a Debian disk's machine, for the disk
// tests and the tool that converts the disk: agetty's prompt, the user name,
// the password that login asks for, then a shell that answers.
#pragma once

#include <string>
#include <vector>

#include "tests/qemu/machine.h"

// Answers a password prompt shown on the console. PAM's and sulogin's
// prompts turn the echo off with TCSAFLUSH after printing themselves, so an
// answer typed before that is thrown away: it is typed again until one of
// `signs` (what follows a read answer) shows after byte `from`, at most
// four times. Returns "" or why it failed.
inline std::string answer_password(vm_machine &vm, const std::string &password,
                                   const std::vector<std::string> &signs, size_t from) {
    for (int attempt = 0; attempt < 4; attempt++) {
        std::string failure = vm.type(password + "\n");
        if (!failure.empty()) return failure;
        for (int round = 0; round < 8; round++)
            for (const std::string &sign : signs)
                if (vm.wait_for(sign, 1, from).empty()) return "";
    }
    return "no answer to the password seen on the console" + vm.tail();
}

// What login shows once it has read a password: the message of the day
// after a good one, its refusal after a bad one.
inline const std::vector<std::string> LOGIN_SIGNS = {"ABSOLUTELY NO WARRANTY", "Login incorrect"};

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
    if (failure.empty()) failure = answer_password(vm, password, LOGIN_SIGNS, from);
    if (failure.empty()) failure = vm.wait_for_shell(VM_STEP_SECONDS);
    return failure;
}
