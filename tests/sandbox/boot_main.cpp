// Boots velmora as pid 1 in a sandbox with a given table and attaches this
// terminal to its console. Ctrl-] ends the sandbox.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/sandbox/sandbox.h"

// Reads the table, boots the box, then runs one loop that carries input from stdin to the box and
// new console text to stdout. The loop ends when the box stops running, when byte 0x1d is typed,
// or once a signal has set this flag. All three ways out share the same tail, which restores the
// terminal before shutting the box down.
static volatile sig_atomic_t ending = 0;

static void on_end(int) { ending = 1; }

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s INITTAB [KERNEL-WORD...]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream table;
    table << in.rdbuf();
    // Catches a failed open; an empty file passes and gives an empty table.
    if (!in) {
        fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 2;
    }
    if (!sandbox::unavailable().empty()) {
        fprintf(stderr, "%s: %s\n", argv[0], sandbox::unavailable().c_str());
        return 1;
    }
    sandbox box;
    box.inittab(table.str());
    std::vector<std::string> words(argv + 2, argv + argc);
    if (!box.boot(words)) {
        fprintf(stderr, "%s: %s\n", argv[0], box.failure().c_str());
        return 1;
    }
    fprintf(stderr,
            "velmora runs as pid 1 of a sandbox (pid %d here). Ctrl-] ends it.\n"
            "From a second terminal, as root:\n"
            "  chroot /proc/%d/root /sbin/init 5     # switch to level 5 (also 1-4, S, q, U)\n"
            "  chroot /proc/%d/root /sbin/init -e INIT_COLOR=blue\n\n",
            box.init_pid(), box.init_pid(), box.init_pid());

    // A closed terminal or a kill ends the sandbox cleanly too.
    struct sigaction end_action = {};
    end_action.sa_handler = on_end;
    sigaction(SIGHUP, &end_action, nullptr);
    sigaction(SIGTERM, &end_action, nullptr);
    sigaction(SIGINT, &end_action, nullptr);

    struct termios saved;
    bool terminal = isatty(0) && tcgetattr(0, &saved) == 0;
    if (terminal) {
        struct termios raw = saved;
        // Raw mode delivers keys without Enter and turns off signal keys, so Ctrl-C reaches the
        // box as a byte instead of raising SIGINT here.
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    size_t shown = 0;
    bool input_open = true;
    while (box.running() && !ending) {
        pollfd p{0, POLLIN, 0};
        if (input_open && poll(&p, 1, 20) > 0) {
            char buffer[256];
            ssize_t n = read(0, buffer, sizeof buffer);
            if (n <= 0) {
                // End of input leaves the box running; without this flag, poll would report stdin
                // ready at once on every pass and the loop would spin.
                input_open = false;
            } else {
                std::string text(buffer, n);
                if (text.find('\x1d') != std::string::npos) break;
                box.type(text);
            }
        } else if (!input_open) {
            usleep(20000);
        }
        std::string all = box.console_raw();
        if (all.size() > shown) {
            ssize_t n = write(1, all.data() + shown, all.size() - shown);
            // A short write loses nothing: with 500 bytes held and 300 shown, writing 120 makes it
            // 420, and the next pass sends the rest.
            if (n > 0) shown += n;
        }
    }
    if (terminal) tcsetattr(0, TCSANOW, &saved);
    box.shutdown();
    fprintf(stderr, "\nsandbox ended\n");
    return 0;
}
