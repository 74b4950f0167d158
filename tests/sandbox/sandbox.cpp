#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef VELMORA_INIT_BINARY
#error "VELMORA_INIT_BINARY names the binary under test"
#endif

namespace {

// Host directories that appear in the root as they are on the host: as a
// symbolic link when the host has one, else as a read-only bind.
const char *const host_trees[] = {"/usr", "/bin", "/lib", "/lib64", "/lib32"};
// Bound from the host and not created, because device nodes cannot be made inside a user
// namespace.
const char *const host_devices[] = {"null", "zero", "tty", "urandom"};

// Makes every missing directory from the top down and accepts those that exist, whose mode stays
// as it is. Empty pieces are skipped, so "/a//b" makes "/a" and "/a/b". The result is always
// absolute, whatever the path starts with.
bool make_dirs(const std::string &path, int mode = 0755) {
    std::string partial;
    std::stringstream parts(path);
    std::string piece;
    while (std::getline(parts, piece, '/')) {
        if (piece.empty()) continue;
        partial += "/" + piece;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// "/etc/inittab" gives "/etc", and "/x" gives an empty string, for which make_dirs does nothing.
std::string parent_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// Writes a neighbour file and renames it, so that the target name never shows a half-written copy.
// An empty source counts as a failure, because inserting no characters sets the stream's fail bit.
bool copy_file(const std::string &from, const std::string &to, int mode) {
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::string temporary = to + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the mode is set and the
        // file gets its final name.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!out) return false;
    }
    chmod(temporary.c_str(), mode);
    return rename(temporary.c_str(), to.c_str()) == 0;
}

// Missing, unreadable and empty files all give an empty string.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Only syscalls from here on in the forked children: the test process has
// threads, so the children may not touch locks or the heap.

struct boot_plan {
    // Paths here are host paths with the sandbox root in front, because the keeper mounts
    // everything before pid 1 changes its root.
    char root[512];
    char dev[512];
    char proc[512];
    char log_socket[512];
    char console_slave[128];
    // boot fills these slots without counting against their number, so host_trees and host_devices
    // must each stay within 8 entries; they hold 5 and 4.
    char tree_inside[8][512];
    char tree_host[8][64];
    int tree_count = 0;
    char device_host[8][64];
    char device_inside[8][512];
    int device_count = 0;
    char console_inside[512];
    char log_inside[512];
    char fd_link[512];
    // The pointers lead into static vectors of boot; of the 64 slots the last one used holds the
    // null.
    char *argv[64];
    char *envp[64];
    bool user_namespace = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// An id map must reach the kernel in one write and can be set only once for a namespace.
void write_map(const char *path, const char *text, int report_fd) {
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text, strlen(text)) < 0) sandbox_fail_child(report_fd, path);
    close(fd);
}

// A bind mount of a device or socket needs an existing file to cover, and an empty one will do.
void touch(const char *path, int report_fd) {
    int fd = open(path, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) sandbox_fail_child(report_fd, path);
    close(fd);
}

// The plain sandbox shares the host's file systems (its trees are bind
// mounts, its root a folder on the host's disk). A remount of a superblock
// (MS_REMOUNT without MS_BIND) or a swapoff from inside would reach the
// host: the way down of levels 0 and 6 makes both. This filter fails them
// with EPERM for pid 1 and everything it starts; remounts of one bind
// mount's flags and every other call go through. Both x86 word sizes are
// covered, since the cross tests run the peer init of the other one.
void guard_host_mounts(int report_fd) {
    constexpr unsigned MOUNT_X86_64 = 165, SWAPOFF_X86_64 = 168;  // arch/x86/entry/syscalls tables
    constexpr unsigned MOUNT_I386 = 21, SWAPOFF_I386 = 115;
    // The flags are mount's fourth argument. Each argument fills 8 bytes, so they start 24 bytes
    // into args, and x86 stores the low word first.
    const unsigned flags_word = offsetof(struct seccomp_data, args) + 3 * sizeof(__u64);
    // Jump distances count from the next instruction. A 64-bit mount goes 0, 1, 3, 4 and then 4
    // further on to 9, where the flags are loaded. Without MS_REMOUNT, 10 jumps to 13 and allows
    // it; with MS_REMOUNT and MS_BIND, 11 jumps to 13 too; with MS_REMOUNT alone it falls to 12
    // and fails. A swapoff goes from 5 straight to 12. Adding or removing a line means counting
    // all distances across it again.
    struct sock_filter program[] = {
        /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        /* 2 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 3, 10),
        /* 3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        /* 4 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MOUNT_X86_64, 4, 0),
        /* 5 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SWAPOFF_X86_64, 6, 7),
        /* 6 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        /* 7 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MOUNT_I386, 1, 0),
        /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SWAPOFF_I386, 3, 4),
        /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, flags_word),
        /* 10 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MS_REMOUNT, 0, 2),
        /* 11 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, MS_BIND, 1, 0),
        /* 12 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        /* 13 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog filter = {sizeof program / sizeof program[0], program};
    // Root (or the sandbox's own user namespace) may install it without
    // giving up set-user-id programs.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) sandbox_fail_child(report_fd, "host mount guard");
}

// Makes the mounts, starts pid 1 and waits for it. The keeper itself stays in the test's PID
// namespace, as unshare moves only later children, so the pid it gets from fork is one the test
// can signal. Each failing step ends the process through sandbox_fail_child, whose text boot picks
// up.
[[noreturn]] void keeper_main(const boot_plan &plan, int report_fd, pid_t test_pid) {
    // Whatever way the test ends, the sandbox ends with it: the keeper dies
    // with the test and the sandbox's pid 1 dies with the keeper.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a test that died after the fork but before the death signal was set.
    if (getppid() != test_pid) _exit(0);
    // Root can make the other two namespaces by itself; any other user needs a user namespace,
    // which grants the rights for them.
    int flags = CLONE_NEWNS | CLONE_NEWPID | (plan.user_namespace ? CLONE_NEWUSER : 0);
    if (unshare(flags) != 0) sandbox_fail_child(report_fd, "unshare");
    if (plan.user_namespace) {
        char map[64];
        // Without this the kernel refuses a group map written by an unprivileged process.
        write_map("/proc/self/setgroups", "deny", report_fd);
        // User 1000 gives "0 1000 1": id 0 inside is 1000 outside, for one id. The ids come from
        // the plan because, until a map is set, getuid here returns only the overflow id.
        snprintf(map, sizeof map, "0 %u 1", (unsigned)plan.uid);
        write_map("/proc/self/uid_map", map, report_fd);
        snprintf(map, sizeof map, "0 %u 1", (unsigned)plan.gid);
        write_map("/proc/self/gid_map", map, report_fd);
    }
    // Keeps the mounts below from spreading into the host's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sandbox_fail_child(report_fd, "private /");
    for (int i = 0; i < plan.tree_count; i++) {
        // MS_REC brings along file systems that are mounted below the tree on the host.
        if (mount(plan.tree_host[i], plan.tree_inside[i], nullptr, MS_BIND | MS_REC, nullptr) != 0)
            sandbox_fail_child(report_fd, plan.tree_host[i]);
        // A bind ignores MS_RDONLY when it is made, so the flag needs a second call. MS_BIND
        // limits the change to this one mount; without it the remount would aim at the host's file
        // system itself.
        if (mount(nullptr, plan.tree_inside[i], nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            sandbox_fail_child(report_fd, "read-only remount");
    }
    // Has to come before the touch calls below, or the mount would cover the files they make. It
    // exists in this namespace only, which is why outside treats /dev paths differently.
    if (mount("tmpfs", plan.dev, "tmpfs", MS_NOSUID, "mode=0755") != 0) sandbox_fail_child(report_fd, "tmpfs /dev");
    for (int i = 0; i < plan.device_count; i++) {
        touch(plan.device_inside[i], report_fd);
        if (mount(plan.device_host[i], plan.device_inside[i], nullptr, MS_BIND, nullptr) != 0)
            sandbox_fail_child(report_fd, plan.device_host[i]);
    }
    // The slave side of the test's pseudo terminal becomes /dev/console, so what is written there
    // can be read from the master.
    touch(plan.console_inside, report_fd);
    if (mount(plan.console_slave, plan.console_inside, nullptr, MS_BIND, nullptr) != 0)
        sandbox_fail_child(report_fd, "console");
    touch(plan.log_inside, report_fd);
    // A socket is found by its file, so a program that connects to /dev/log in the sandbox reaches
    // the socket the test has bound.
    if (mount(plan.log_socket, plan.log_inside, nullptr, MS_BIND, nullptr) != 0) sandbox_fail_child(report_fd, "log");
    // The link is followed inside the sandbox, where /proc is its own.
    if (symlink("/proc/self/fd", plan.fd_link) != 0) sandbox_fail_child(report_fd, "fd link");

    pid_t init = fork();
    if (init < 0) sandbox_fail_child(report_fd, "fork");
    if (init == 0) {
        // Its parent lies outside its pid namespace (getppid gives 0), so a
        // keeper that died before this line cannot be seen here; the window
        // is one system call wide.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Pid 1 of the new namespace: its /proc, its root, the console as
        // its standard descriptors, then the binary under test.
        if (mount("proc", plan.proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            sandbox_fail_child(report_fd, "proc");
        // The proc mount above uses a path seen from the host's root, so the chroot has to follow
        // it. The chdir keeps the working directory from staying outside the new root.
        if (chroot(plan.root) != 0 || chdir("/") != 0) sandbox_fail_child(report_fd, "chroot");
        // The last step before the exec; a seccomp filter survives execve and is handed on by
        // fork.
        guard_host_mounts(report_fd);
        sandbox_exec_init(report_fd, plan.argv, plan.envp);
    }
    int status = sandbox_report_and_wait(report_fd, init);
    // How pid 1 ended, for sandbox::wait_init_end: 128 + the signal, or
    // its exit status.
    _exit(sandbox_end_code(status));
}

// Returning 0 whatever happens lets nftw carry on after an entry that cannot be removed.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

}  // namespace

// Reports "what: error text" and ends the process, so callers need no code for what follows. It
// reads errno, so nothing that could change it may run between the failed call and this one.
// fresh_root::boot relies on the colon to tell a failure from a good answer.
void sandbox_fail_child(int report_fd, const char *what) {
    char text[600];
    snprintf(text, sizeof text, "%s: %s", what, strerror(errno));
    // One short write to a pipe is not split, so it cannot mix with the "pid N" that the other
    // process may send.
    ssize_t n = write(report_fd, text, strlen(text));
    (void)n;
    // _exit skips the exit handlers and stdio buffers that the child copied from the test.
    _exit(127);
}

// Turns the calling process into the init: own session, console as descriptors 0 to 2, nothing
// else inherited, then exec. It does not come back, since a failed exec ends in
// sandbox_fail_child.
void sandbox_exec_init(int report_fd, char *const *argv, char *const *envp) {
    // The new session has no controlling terminal, and O_NOCTTY on the next line keeps the console
    // from becoming one.
    setsid();
    int console = open("/dev/console", O_RDWR | O_NOCTTY);
    if (console < 0) sandbox_fail_child(report_fd, "open /dev/console");
    dup2(console, 0);
    dup2(console, 1);
    dup2(console, 2);
    // Drops what was inherited from the test, but not the report pipe, which is still needed if
    // the exec fails.
    for (int fd = 3; fd < 1024; fd++)
        if (fd != report_fd) close(fd);
    // A successful exec closes the pipe, and a reader waiting for its end learns from this that
    // the binary has started.
    fcntl(report_fd, F_SETFD, FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask outlives an exec, so signals blocked in the test would otherwise stay
    // blocked in pid 1.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve("/sbin/init", argv, envp);
    sandbox_fail_child(report_fd, "exec /sbin/init");
}

// Sends the pid, then blocks until that process ends and returns the raw wait status, which still
// has to be decoded.
int sandbox_report_and_wait(int report_fd, pid_t init) {
    char text[32];
    snprintf(text, sizeof text, "pid %d", init);
    ssize_t n = write(report_fd, text, strlen(text));
    (void)n;
    // Closed before the wait, so that a reader does not have to wait for the keeper's end to see
    // the pipe close.
    close(report_fd);
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Tries the namespaces in a child, because unshare would change the test process itself. The
// static initializer runs once and its answer is kept; an empty string means that the sandbox can
// be used.
std::string sandbox::unavailable() {
    static std::string reason = [] {
        pid_t child = fork();
        if (child == 0) {
            // The same choice of flags as in keeper_main, so that the trial matches what boot will
            // ask for.
            int flags = CLONE_NEWNS | CLONE_NEWPID | (geteuid() != 0 ? CLONE_NEWUSER : 0);
            _exit(unshare(flags) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
        return std::string(geteuid() == 0 ? "new PID and mount namespaces cannot be created here"
                                          : "not root and no user namespace with a root mapping is possible here");
    }();
    return reason;
}

// Lays out the root on disk. A problem is kept in failure_, which makes boot return false.
sandbox::sandbox() {
    char templ[] = "/tmp/velmora-sandbox-XXXXXX";
    if (!mkdtemp(templ)) {
        failure_ = "mkdtemp failed";
        return;
    }
    dir_ = templ;
    root_ = dir_ + "/root";
    for (const char *sub : {"", "/etc", "/sbin", "/dev", "/run", "/var/log", "/proc", "/root"})
        make_dirs(root_ + sub);
    make_dirs(root_ + "/tmp", 01777);
    // mkdir subtracts the umask, so 01777 under umask 022 would end as 01755; chmod sets the bits
    // in full.
    chmod((root_ + "/tmp").c_str(), 01777);
    // A relative target leads to the sandbox's own /run both from inside and when followed from
    // the host.
    symlink("../run", (root_ + "/var/run").c_str());
    for (const char *tree : host_trees) {
        struct stat st;
        if (lstat(tree, &st) != 0) continue;
        // A host whose /bin is a link to "usr/bin" gets the same link here, resolved against the
        // sandbox's /usr. A real directory only gets an empty mount point, which the keeper
        // covers.
        if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            if (readlink(tree, target, sizeof target - 1) > 0) symlink(target, (root_ + tree).c_str());
        } else if (S_ISDIR(st.st_mode)) {
            make_dirs(root_ + tree);
        }
    }
    // /sbin must stay out of host_trees, since a bind there would hide this copy.
    if (!copy_file(VELMORA_INIT_BINARY, root_ + "/sbin/init", 0755)) failure_ = "cannot copy the binary under test";
    write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    write("/etc/group", "root:x:0:\n");
    // A real system has a wtmp file; velmora never creates one.
    write("/var/log/wtmp", "");
}

// shutdown joins the reader threads first, so no descriptor is closed while one of them still
// polls it.
sandbox::~sandbox() {
    shutdown();
    if (pty_master_ >= 0) close(pty_master_);
    if (pty_slave_ >= 0) close(pty_slave_);
    if (log_socket_ >= 0) close(log_socket_);
    if (dir_.empty()) return;
    // Never delete while anything is still mounted below the root.
    std::string mounts = read_text("/proc/self/mountinfo");
    // The keeper's mounts belong to its own namespace and do not normally show up here. If one
    // does, the directory is left alone, because the removal could otherwise reach the host's
    // trees.
    if (mounts.find(root_) != std::string::npos) return;
    // Depth first, without following links and without crossing into another file system.
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Makes missing parents, writes a neighbour file and renames it, so a running init sees either the
// old content or the new one. Inside this class a plain write means this method; the system call
// is spelled ::write.
void sandbox::write(const std::string &inside, const std::string &content, int mode) {
    std::string path = outside(inside);
    make_dirs(parent_of(path));
    std::string temporary = path + ".velmora-new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(temporary.c_str(), mode);
    rename(temporary.c_str(), path.c_str());
}

void sandbox::remove(const std::string &inside) { unlink(outside(inside).c_str()); }

// lstat does not follow links, so one whose target makes sense only inside the sandbox still
// counts as present.
bool sandbox::exists(const std::string &inside) const {
    struct stat st;
    return lstat(outside(inside).c_str(), &st) == 0;
}

std::string sandbox::read(const std::string &inside) const { return read_text(outside(inside)); }

// The tmpfs on /dev is visible only to the sandbox, so those paths go through pid 1. With pid
// 4321, "/dev/initctl" becomes "/proc/4321/root/dev/initctl", while "/etc/inittab" stays below
// root_. Without a running pid 1, /dev paths also fall back to root_.
std::string sandbox::outside(const std::string &inside) const {
    if (inside.rfind("/dev/", 0) == 0 && init_host_pid_ > 0)
        return "/proc/" + std::to_string(init_host_pid_) + "/root" + inside;
    return root_ + inside;
}

bool sandbox::boot(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    if (!failure_.empty()) return false;
    if (!unavailable().empty()) {
        failure_ = unavailable();
        return false;
    }
    pty_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty_master_ < 0 || grantpt(pty_master_) != 0 || unlockpt(pty_master_) != 0) {
        failure_ = "no pseudo terminal";
        return false;
    }
    std::string slave = ptsname(pty_master_);
    // Held open so that the console never hangs up under the test's reader.
    pty_slave_ = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);

    std::string socket_path = dir_ + "/log.sock";
    log_socket_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (log_socket_ < 0 || bind(log_socket_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        failure_ = "cannot bind the log socket";
        return false;
    }
    int big = 1 << 20;
    setsockopt(log_socket_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);

    // Everything the children need is laid out before the fork.
    static boot_plan plan;
    plan = boot_plan();
    snprintf(plan.root, sizeof plan.root, "%s", root_.c_str());
    snprintf(plan.dev, sizeof plan.dev, "%s/dev", root_.c_str());
    snprintf(plan.proc, sizeof plan.proc, "%s/proc", root_.c_str());
    snprintf(plan.log_socket, sizeof plan.log_socket, "%s", socket_path.c_str());
    snprintf(plan.console_slave, sizeof plan.console_slave, "%s", slave.c_str());
    snprintf(plan.console_inside, sizeof plan.console_inside, "%s/dev/console", root_.c_str());
    snprintf(plan.log_inside, sizeof plan.log_inside, "%s/dev/log", root_.c_str());
    snprintf(plan.fd_link, sizeof plan.fd_link, "%s/dev/fd", root_.c_str());
    for (const char *tree : host_trees) {
        struct stat st;
        if (lstat(tree, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        snprintf(plan.tree_host[plan.tree_count], sizeof plan.tree_host[0], "%s", tree);
        snprintf(plan.tree_inside[plan.tree_count], sizeof plan.tree_inside[0], "%s%s", root_.c_str(), tree);
        plan.tree_count++;
    }
    for (const char *device : host_devices) {
        snprintf(plan.device_host[plan.device_count], sizeof plan.device_host[0], "/dev/%s", device);
        snprintf(plan.device_inside[plan.device_count], sizeof plan.device_inside[0], "%s/dev/%s", root_.c_str(),
                 device);
        plan.device_count++;
    }
    static std::vector<std::string> words, vars;
    words.assign(1, "/sbin/init");
    words.insert(words.end(), args.begin(), args.end());
    vars = {"HOME=/", "TERM=linux"};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(pass)) vars.push_back(std::string(pass) + "=" + value);
    vars.insert(vars.end(), env.begin(), env.end());
    size_t w = 0;
    for (; w < words.size() && w < 63; w++) plan.argv[w] = const_cast<char *>(words[w].c_str());
    plan.argv[w] = nullptr;
    size_t v = 0;
    for (; v < vars.size() && v < 63; v++) plan.envp[v] = const_cast<char *>(vars[v].c_str());
    plan.envp[v] = nullptr;
    plan.user_namespace = geteuid() != 0;
    plan.uid = getuid();
    plan.gid = getgid();

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return false;
    }
    fflush(nullptr);
    pid_t test_pid = getpid();
    keeper_pid_ = fork();
    if (keeper_pid_ == 0) {
        close(report[0]);
        keeper_main(plan, report[1], test_pid);
    }
    close(report[1]);
    std::string answer;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, n);
        if (answer.rfind("pid ", 0) == 0) break;
    }
    close(report[0]);
    if (answer.rfind("pid ", 0) != 0) {
        failure_ = answer.empty() ? "the sandbox did not start" : answer;
        int status;
        waitpid(keeper_pid_, &status, 0);
        keeper_pid_ = -1;
        return false;
    }
    init_host_pid_ = atoi(answer.c_str() + 4);
    // pid 1 is the keeper's child, not ours: once it has ended and been
    // reaped its number is free, and with a few tens of thousands of pids
    // and the suite's forks it soon names a process of another test. A
    // pidfd stays with the process it was opened for.
    init_pidfd_ = open_pidfd(init_host_pid_);
    plan_console_path_ = slave;
    start_readers();
    return true;
}

int sandbox::open_pidfd(pid_t pid) { return pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1; }

bool sandbox::alive(int pidfd) {
    if (pidfd < 0) return false;
    pollfd ended = {pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) == 0;
}

bool sandbox::send_signal(int pidfd, int signo) { return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0) == 0; }

bool sandbox::running() const { return alive(init_pidfd_); }

void sandbox::signal(int signo) const { send_signal(init_pidfd_, signo); }

void sandbox::forget_init() {
    if (init_pidfd_ >= 0) close(init_pidfd_);
    init_pidfd_ = -1;
    init_host_pid_ = -1;
}

// Starts one thread for the console and one for the log. Both wait at most 100 ms at a time, so
// they notice stopping_ soon, and take lock_ only to store what they have read.
void sandbox::start_readers() {
    stopping_ = false;
    console_reader_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{pty_master_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
            char buffer[4096];
            ssize_t n = ::read(pty_master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            console_text_.append(buffer, n);
        }
    });
    syslog_reader_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{log_socket_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[4096];
            // Each recv takes one datagram, so one message becomes one entry in syslog_lines_, cut
            // at 4096 bytes.
            ssize_t n = recv(log_socket_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) continue;
            std::string line(buffer, n);
            // "<30>Mmm dd hh:mm:ss init: message": keep the message.
            size_t tag = line.find(" init: ");
            // The tag is 7 characters long, so "<30>Jan  1 00:00:00 init: ready" leaves "ready". A
            // line without the tag is kept whole.
            if (tag != std::string::npos) line = line.substr(tag + 7);
            std::lock_guard<std::mutex> hold(lock_);
            syslog_lines_.push_back(line);
        }
    });
}

// The joinable tests make a second call harmless, as when a test calls shutdown and the destructor
// does so again.
void sandbox::stop_readers() {
    stopping_ = true;
    if (console_reader_.joinable()) console_reader_.join();
    if (syslog_reader_.joinable()) syslog_reader_.join();
}

std::string sandbox::console() {
    std::lock_guard<std::mutex> hold(lock_);
    // The console's output processing (ONLCR, on by default and in the mode
    // velmora sets) turns every "\n" written into "\r\n"; undo it so tests
    // see the bytes that were written.
    std::string written;
    written.reserve(console_text_.size());
    for (size_t i = 0; i < console_text_.size(); i++) {
        // Only a "\r" directly before "\n" is dropped. If the text so far ends in "ab\r" its size
        // is 3, and once the "\n" arrives "ab\n" is 3 as well, so a mark taken in between still
        // fits.
        if (console_text_[i] == '\r' && i + 1 < console_text_.size() && console_text_[i + 1] == '\n') continue;
        written += console_text_[i];
    }
    return written;
}

// Offsets from console_mark do not fit this text, which still has its "\r" bytes.
std::string sandbox::console_raw() {
    std::lock_guard<std::mutex> hold(lock_);
    return console_text_;
}

std::vector<std::string> sandbox::syslog() {
    std::lock_guard<std::mutex> hold(lock_);
    return syslog_lines_;
}

// Take a mark before an action and pass it as `from` to wait_console, so that older output cannot
// match.
size_t sandbox::console_mark() { return console().size(); }
size_t sandbox::syslog_mark() { return syslog().size(); }

bool sandbox::wait_console(const std::string &text, int seconds, size_t from) {
    return wait_for(
        [&] {
            std::string all = console();
            // The size test demands output beyond the mark, even when the text looked for is
            // empty.
            return all.size() > from && all.find(text, from) != std::string::npos;
        },
        seconds);
}

// Here `from` is an index into the lines, as syslog_mark returns it.
bool sandbox::wait_syslog(const std::string &text, int seconds, size_t from) {
    return wait_for(
        [&] {
            std::vector<std::string> lines = syslog();
            for (size_t i = from; i < lines.size(); i++)
                if (lines[i].find(text) != std::string::npos) return true;
            return false;
        },
        seconds);
}

// Bytes written to the master side arrive at the console as if typed on its keyboard.
void sandbox::type(const std::string &text) {
    ssize_t n = ::write(pty_master_, text.data(), text.size());
    (void)n;
}

// Suspending output makes programs that write to the console block, as behind a terminal stopped
// with Ctrl-S.
void sandbox::console_output(bool flowing) {
    if (pty_slave_ >= 0) tcflow(pty_slave_, flowing ? TCOON : TCOOFF);
}

// wait_init_end counts 20 of these pauses as a second, so a new length must be matched there.
void sandbox::poll_pause() { usleep(50 * 1000); }

std::vector<sandbox_process> sandbox::processes() const {
    std::vector<sandbox_process> list;
    if (init_host_pid_ <= 0) return list;
    char link[128] = {}, ours[128] = {};
    std::string init_ns = "/proc/" + std::to_string(init_host_pid_) + "/ns/pid";
    // Read while pid 1 still lives, the link is its own namespace's.
    if (readlink(init_ns.c_str(), ours, sizeof ours - 1) <= 0 || !running()) return list;
    std::map<pid_t, pid_t> inner_of;
    std::vector<std::pair<sandbox_process, pid_t>> found;   // with host ppid
    DIR *proc = opendir("/proc");
    if (!proc) return list;
    while (dirent *d = readdir(proc)) {
        pid_t host = atoi(d->d_name);
        if (host <= 0) continue;
        std::string base = std::string("/proc/") + d->d_name;
        memset(link, 0, sizeof link);
        if (readlink((base + "/ns/pid").c_str(), link, sizeof link - 1) <= 0 || strcmp(link, ours) != 0) continue;
        sandbox_process p;
        p.host_pid = host;
        pid_t host_ppid = 0;
        std::istringstream status(read_text(base + "/status"));
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("State:", 0) == 0) {
                size_t at = line.find_first_not_of(" \t", 6);
                if (at != std::string::npos) p.state = line[at];
            } else if (line.rfind("PPid:", 0) == 0) {
                host_ppid = atoi(line.c_str() + 5);
            } else if (line.rfind("NSpid:", 0) == 0) {
                size_t last = line.find_last_of(" \t");
                p.pid = atoi(line.c_str() + last + 1);
            } else if (line.rfind("Name:", 0) == 0) {
                size_t at = line.find_first_not_of(" \t", 5);
                if (at != std::string::npos) p.comm = line.substr(at);
            }
        }
        std::string cmd = read_text(base + "/cmdline");
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        p.cmdline = cmd;
        inner_of[host] = p.pid;
        found.push_back({p, host_ppid});
    }
    closedir(proc);
    for (auto &[p, host_ppid] : found) {
        auto parent = inner_of.find(host_ppid);
        p.ppid = parent == inner_of.end() ? 0 : parent->second;
        list.push_back(p);
    }
    return list;
}

// Looks in the whole command line, arguments included, and leaves out zombies.
std::vector<sandbox_process> sandbox::find(const std::string &text) const {
    std::vector<sandbox_process> matches;
    for (const sandbox_process &p : processes())
        if (p.state != 'Z' && p.cmdline.find(text) != std::string::npos) matches.push_back(p);
    return matches;
}

// Enters the sandbox's namespaces and root and executes `args` there, as a
// process of the sandbox (so its /proc and its pid are the sandbox's). Runs
// in a freshly forked child of the test: only syscalls. The program runs in
// a grandchild whose host pid goes to `report_fd`; the child waits for it
// and ends with its status when `wait` is set, else at once.
[[noreturn]] static void enter_sandbox_and_exec(const char *root, const int *ns_fds, char *const *args,
                                                char *const *envp, uid_t uid, int report_fd, bool wait) {
    // The user namespace comes first, as joining it gives the rights needed for the other two. The
    // order matches the one in open_namespaces.
    static const int ns_types[] = {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID};
    for (int i = 0; i < 3; i++)
        if (ns_fds[i] >= 0 && setns(ns_fds[i], ns_types[i]) != 0) _exit(125);
    // setns on a PID namespace applies to children only, so the program has to run in a new
    // process. The caller's own namespace is unchanged, so fork returns the host's pid.
    pid_t program = fork();
    if (program < 0) _exit(125);
    if (program == 0) {
        if (chroot(root) != 0 || chdir("/") != 0) _exit(126);
        // The group has to change first, because after setuid the process no longer has the right
        // to do it.
        if (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
        execve(args[0], args, envp);
        _exit(127);
    }
    ssize_t n = ::write(report_fd, &program, sizeof program);
    (void)n;
    close(report_fd);
    if (!wait) _exit(0);
    int status = 0;
    while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by SIGKILL gives 128 + 9 = 137.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

// Namespace descriptors of pid 1 (user namespace only when one was made).
static void open_namespaces(pid_t init, bool user_namespace, int *fds) {
    const char *names[] = {"user", "mnt", "pid"};
    for (int i = 0; i < 3; i++) {
        // -1 marks a namespace that was not opened; enter_sandbox_and_exec skips it and
        // close_namespaces leaves it alone.
        fds[i] = -1;
        if (i == 0 && !user_namespace) continue;
        std::string path = "/proc/" + std::to_string(init) + "/ns/" + names[i];
        fds[i] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
}

static void close_namespaces(int *fds) {
    for (int i = 0; i < 3; i++)
        if (fds[i] >= 0) close(fds[i]);
}

// A program meant for the sandbox must never run outside it: without its
// mount and pid namespaces it would be a process of the host.
static bool namespaces_open(const int *fds) { return fds[1] >= 0 && fds[2] >= 0; }

int sandbox::wait_init_end(int seconds) {
    if (keeper_pid_ <= 0) return init_end_;
    for (int i = 0; i <= seconds * 20; i++) {
        int status = 0;
        pid_t got = waitpid(keeper_pid_, &status, WNOHANG);
        if (got == keeper_pid_) {
            keeper_pid_ = -1;
            forget_init();
            init_end_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return init_end_;
        }
        if (got < 0 && errno != EINTR) return -1;
        poll_pause();
    }
    return -1;
}

sandbox_result sandbox::run(const std::vector<std::string> &argv, int timeout_seconds, uid_t uid) {
    sandbox_result result;
    if (!running() || argv.empty()) return result;
    std::vector<std::string> vars = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin", "HOME=/"};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(pass)) vars.push_back(std::string(pass) + "=" + value);
    std::vector<char *> args, envp;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : vars) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int ns[3];
    open_namespaces(init_host_pid_, geteuid() != 0, ns);
    int out[2], err[2], report[2];
    // Opened while pid 1 still lives, they are its namespaces.
    if (!namespaces_open(ns) || !running()) {
        close_namespaces(ns);
        return result;
    }
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        close_namespaces(ns);
        return result;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        enter_sandbox_and_exec(root_.c_str(), ns, args.data(), envp.data(), uid, report[1], true);
    }
    close_namespaces(ns);
    close(out[1]);
    close(err[1]);
    close(report[1]);
    pid_t program = -1;
    if (::read(report[0], &program, sizeof program) != sizeof program) program = -1;
    close(report[0]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_ends = 2;
    while (open_ends > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, n);
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_ends--;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    int status = 0;
    // Out of time with its output still open. The child in between reaps
    // the program and then ends: while it has not ended, the program's
    // number is still the program's. Once it has, that number may already
    // be another test's process, and what holds the output is a leftover
    // of the program, which pid 1 of the sandbox collects with the rest.
    if (waitpid(child, &status, WNOHANG) != child) {
        if (open_ends > 0 && program > 0) kill(program, SIGKILL);
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

void sandbox::shutdown() {
    if (keeper_pid_ > 0) {
        send_signal(init_pidfd_, SIGKILL);
        int status;
        while (waitpid(keeper_pid_, &status, 0) < 0 && errno == EINTR) {
        }
        keeper_pid_ = -1;
    }
    forget_init();
    stop_readers();
}

pid_t sandbox::spawn(const std::vector<std::string> &argv) {
    if (!running() || argv.empty()) return -1;
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars = {"PATH=/bin:/usr/bin:/sbin:/usr/sbin"};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(pass)) vars.push_back(std::string(pass) + "=" + value);
    std::vector<char *> envp;
    for (const std::string &e : vars) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    int ns[3];
    open_namespaces(init_host_pid_, geteuid() != 0, ns);
    int report[2];
    if (!namespaces_open(ns) || !running()) {
        close_namespaces(ns);
        return -1;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        close_namespaces(ns);
        return -1;
    }
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Standard descriptors: the console, as for a process pid 1 started.
        int console = open(plan_console_path_.c_str(), O_RDWR | O_NOCTTY);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (console >= 0) {
            dup2(console, 1);
            dup2(console, 2);
        }
        setsid();
        enter_sandbox_and_exec(root_.c_str(), ns, args.data(), envp.data(), 0, report[1], false);
    }
    close_namespaces(ns);
    close(report[1]);
    pid_t program = -1;
    if (::read(report[0], &program, sizeof program) != sizeof program) program = -1;
    close(report[0]);
    int status;
    waitpid(child, &status, 0);
    return program;
}
