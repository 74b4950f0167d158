// The virtual machine's last step at level 0 (and 6): flush the file
// systems and ask the kernel to power off (or restart). A machine under
// QEMU ends when it powers off, which is how the tests and the main job see
// that level 0 was reached.
//
// Usage: vm-poweroff          power off
//        vm-poweroff reboot   restart
#include <sys/reboot.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    bool restart = argc > 1 && strcmp(argv[1], "reboot") == 0;
    if (argc > 1 && !restart) {
        fprintf(stderr, "usage: %s [reboot]\n", argv[0]);
        return 2;
    }
    sync();
    reboot(restart ? RB_AUTOBOOT : RB_POWER_OFF);
    // Only reached when the kernel refused, e.g. when not run as root.
    fprintf(stderr, "%s: reboot: %s\n", argv[0], strerror(errno));
    return 1;
}
