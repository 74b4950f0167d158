// Started as pid 1 of a fresh-root sandbox in place of /sbin/init: it lets
// through only the reboot(2) command that /etc/reboot-allowed names ("halt",
// "poweroff" or "restart") and fails the other two with an errno of their
// own (3001 halt, 3002 power off, 3003 restart), then becomes the real
// /sbin/init.real. In a PID namespace the kernel ends pid 1 alike for a
// halt and a power off, so only this tells which command was made. The
// filter goes with every process pid 1 starts.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define FILTER_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define FILTER_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define FILTER_ARCH AUDIT_ARCH_AARCH64
#else
#error "the reboot filter knows no audit arch for this machine"
#endif

int main(int, char **argv) {
    char allowed[32] = "";
    FILE *file = fopen("/etc/reboot-allowed", "r");
    if (!file || !fgets(allowed, sizeof allowed, file)) {
        fprintf(stderr, "reboot filter: cannot read /etc/reboot-allowed\n");
        return 111;
    }
    fclose(file);
    allowed[strcspn(allowed, "\n")] = 0;
    struct {
        const char *name;
        unsigned command;
        unsigned refusal;
    } commands[] = {
        {"halt", (unsigned)RB_HALT_SYSTEM, 3001},
        {"poweroff", (unsigned)RB_POWER_OFF, 3002},
        {"restart", (unsigned)RB_AUTOBOOT, 3003},
    };
    auto verdict = [&](int i) -> unsigned {
        return strcmp(commands[i].name, allowed) == 0 ? SECCOMP_RET_ALLOW
                                                     : SECCOMP_RET_ERRNO | (commands[i].refusal & SECCOMP_RET_DATA);
    };
    // The command is the third argument; its low word is enough to tell
    // the three magic numbers apart.
    const unsigned command_word = offsetof(struct seccomp_data, args) + 2 * sizeof(__u64);
    struct sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, FILTER_ARCH, 0, 9),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_reboot, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, command_word),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, commands[0].command, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, verdict(0)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, commands[1].command, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, verdict(1)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, commands[2].command, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, verdict(2)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        fprintf(stderr, "reboot filter: cannot install the filter: %s\n", strerror(errno));
        return 111;
    }
    argv[0] = const_cast<char *>("/sbin/init");
    execv("/sbin/init.real", argv);
    fprintf(stderr, "reboot filter: cannot execute /sbin/init.real: %s\n", strerror(errno));
    return 111;
}
