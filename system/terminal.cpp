// The reset of the console's terminal modes; it logs when the console
// cannot be opened, so it sits above logging, which writes to the console.
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/state.h"
#include "system/system.h"

void console_reset_terminal() {
    int fd = console_open(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        log_event(LOG_TO_BOTH, "can't open %s", console_device ? console_device : "(none)");
        return;
    }
    struct termios tty;
    memset(&tty, 0, sizeof tty);
    tcgetattr(fd, &tty);
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_cc[VINTR] = 3;
    tty.c_cc[VQUIT] = 28;
    tty.c_cc[VERASE] = 127;
    tty.c_cc[VKILL] = 24;
    tty.c_cc[VEOF] = 4;
    tty.c_cc[VTIME] = 0;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VSTART] = 17;
    tty.c_cc[VSTOP] = 19;
    tty.c_cc[VSUSP] = 26;
    tty.c_iflag = IGNPAR | ICRNL | IXON | IXANY;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOCTL | ECHOPRT | ECHOKE;
    tcsetattr(fd, TCSANOW, &tty);
    tcflush(fd, TCIOFLUSH);
    close(fd);
}
