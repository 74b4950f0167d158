// halt, poweroff and reboot: one program that takes its action from the
// name it was started under. In an ordinary level it asks pid 1 for level
// 0 or 6, which brings everything down in order; forced, or in level 0 or
// 6 already (where it is the table's last word), it ends the machine at once.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands/commands.h"

int main(int argc, char **argv) {
    std::string name = program_name(argv[0]);
    halt_options options;
    options.action = halt_action_of_name(name);
    if (options.action == DOWN_HALT) name = "halt";
    command_verdict verdict = parse_halt_arguments(argc, argv, &options);
    if (verdict != COMMAND_RUN) return finish_command(verdict, name.c_str(), halt_usage(name));
    require_superuser(name.c_str());

    char level = current_run_level();
    switch (decide_halt(options, level)) {
    case HALT_RECORD_ONLY:
        if (!options.skip_record) write_shutdown_record();
        return 0;
    case HALT_ASK_INIT:
        if (request_power(name.c_str(), options.action, KILL_DELAY_DEFAULT) != 0) {
            fprintf(stderr, "%s: init did not take the request; use -f to %s at once\n", name.c_str(),
                    down_action_name(options.action));
            return 1;
        }
        return 0;
    case HALT_NOW: break;
    }
    // Run by the level-0 entry, it follows the choice that shutdown, halt
    // or poweroff left for it when they asked for the level.
    down_action action = halt_action_now(options, level, getenv(HALT_VARIABLE));
    return power_down_now(name.c_str(), action, options.skip_record, options.skip_sync);
}
