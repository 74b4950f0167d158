// The admin tool's command line: one subcommand, its options after it.
#include <cstdio>

#include "admin/admin.h"
#include "admin/units.h"
#include "protocol/program.h"

// Matches the first word exactly against the subcommands, hands the remaining words to one
// handler, and prints the text gathered in two strings only after that handler returns, with its
// result as the exit status.
constexpr char USAGE[] =
    "usage: velmora check [--root DIR] [FILE]\n"
    "       velmora status [--json] [--inittab FILE] [--utmp FILE] [--log FILE] [--rc-state FILE]\n"
    "       velmora boot [--svg FILE] [--wtmp FILE] [--inittab FILE] [--rc-state FILE]\n"
    "       velmora units [--install] [--root DIR]\n"
    "       velmora run-unit NAME.service\n"
    "       velmora keep-unit NAME.service ACTION\n"
    "       velmora early-log\n"
    "       velmora --help | --version\n";

int admin_main(int argc, char **argv) {
    // With no words at all the command is empty, matches no branch and ends in usage with status
    // 2.
    std::string command = argc > 1 ? argv[1] : "";
    std::vector<std::string> args;
    // Starting at 2 matters to run_check: "velmora check FILE" gives one argument, which leaves
    // the init scripts out.
    for (int i = 2; i < argc; i++) args.push_back(argv[i]);
    std::string out, err;
    int status;
    if (command == "check") {
        status = run_check(args, &out, &err);
    } else if (command == "status") {
        status = run_status(args, &out, &err);
    } else if (command == "boot") {
        status = run_boot(args, &out, &err);
    } else if (command == "units") {
        status = run_units(args, &out, &err);
    } else if (command == "run-unit") {
        status = run_run_unit(args, &err);
    } else if (command == "early-log") {
        // The forked keeper leaves through _exit inside this call, so only the calling process
        // returns here to print.
        status = run_early_log(args, &err);
    } else if (command == "keep-unit") {
        status = run_keep_unit(args, &out, &err);
    } else if (command == "--help" || command == "-h" || command == "help") {
        out = USAGE;
        status = ADMIN_OK;
    } else if (command == "--version") {
        print_version("velmora");
        status = ADMIN_OK;
    } else {
        err = USAGE;
        status = ADMIN_UNREADABLE;
    }
    fputs(out.c_str(), stdout);
    fputs(err.c_str(), stderr);
    return status;
}
