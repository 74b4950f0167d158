// The options every command takes alike, and what each of their answers
// prints.
#include <cstdio>
#include <getopt.h>

#include "commands/commands.h"

const struct option COMMAND_LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, COMMAND_HELP_OPTION},
    {"version", no_argument, nullptr, COMMAND_VERSION_OPTION},
    {nullptr, 0, nullptr, 0},
};

int finish_command(command_verdict verdict, const char *program, const std::string &usage) {
    switch (verdict) {
    case COMMAND_HELP: fputs(usage.c_str(), stdout); return 0;
    case COMMAND_VERSION: print_version(program); return 0;
    case COMMAND_RUN: return 0;
    case COMMAND_BAD: break;
    }
    fputs(usage.c_str(), stderr);
    return 1;
}
