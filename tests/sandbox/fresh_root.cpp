/*
 * Boots a program as pid 1 of new user, mount and PID namespaces whose root is an empty tmpfs
 * filled from a list of steps. The calls that describe the contents only queue steps, so they
 * belong before boot, which copies the queue into a fixed-size plan and forks a keeper. The keeper
 * builds the root, forks pid 1 and waits for it, while a pipe carries either "pid N" or an error
 * text back to boot. After that a thread gathers the console FIFO under lock_, and the other
 * methods look at pid 1 from outside through /proc.
 */
#include "tests/sandbox/fresh_root.h"
#include "tests/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

// The source name of every tmpfs made here: a mount with another source is
// not one of ours.
const char FRESH_SOURCE[] = "velmora-fresh";

// A file that cannot be opened gives the same empty string as an empty file, so callers cannot
// tell the two apart.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What the children of the test need, laid out before the fork: the test
// has threads, so its children make system calls only.
constexpr int MAX_STEPS = 160;
// Fixed arrays instead of strings, so that the keeper can read its orders after the fork without
// touching the heap.
struct root_plan {
    char root[512];
    int count = 0;
    // 0 copies a file, 1 makes a directory, 2 makes a symbolic link, 3 mounts a tmpfs; keeper_main
    // switches on these numbers.
    int kind[MAX_STEPS];
    char inside[MAX_STEPS][512];   // the path under `root`
    // The host file for kind 0 and the link's target for kind 2; empty for the other kinds.
    char source[MAX_STEPS][512];
    int mode[MAX_STEPS];
    char console[512];
    char old_root[512];
    char proc[512];
    char *argv[32];
    char *envp[8];
    int keep_dir = -1;             // a host directory that receives the files pid 1 left
};


// Cuts the string at each slash in turn, makes that directory and puts the slash back. For
// "/tmp/a/b" it makes "/tmp" and "/tmp/a" but not the last part. Starting at path + 1 keeps the
// leading slash from leaving an empty name.
void make_parents(char *path, int report_fd) {
    for (char *p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        if (mkdir(path, 0755) != 0 && errno != EEXIST) sandbox_fail_child(report_fd, path);
        *p = '/';
    }
}

// The kernel wants an id map whole in one write, so the text is not sent in pieces.
void write_map(const char *path, const char *text, int report_fd) {
    int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text, strlen(text)) < 0) sandbox_fail_child(report_fd, path);
    close(fd);
}

void copy_in(const char *from, const char *to, int mode, int report_fd) {
    int in = open(from, O_RDONLY);
    if (in < 0) sandbox_fail_child(report_fd, from);
    int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (out < 0) sandbox_fail_child(report_fd, to);
    static char buffer[1 << 16];
    ssize_t n;
    while ((n = read(in, buffer, sizeof buffer)) > 0)
        if (write(out, buffer, n) != n) sandbox_fail_child(report_fd, to);
    // The mode given to open is reduced by the umask and ignored for a file that exists already;
    // this sets the exact bits.
    fchmod(out, mode);
    close(in);
    close(out);
}

// Builds the root, starts pid 1 and stays behind as its parent. Unsharing the PID namespace does
// not move the caller, only the children it forks later, so the keeper keeps its host pid and its
// first child becomes pid 1.
[[noreturn]] void keeper_main(root_plan &plan, int report_fd, pid_t test_pid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have died between the fork and the prctl, in which case no death signal would
    // ever come.
    if (getppid() != test_pid) _exit(0);
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) sandbox_fail_child(report_fd, "unshare");
    // Root inside, the host's root outside: the only id that exists here.
    write_map("/proc/self/setgroups", "deny", report_fd);
    // The fields are the first id inside, the first id outside and how many ids follow, so ids
    // from 1 up stay unmapped.
    write_map("/proc/self/uid_map", "0 0 1", report_fd);
    write_map("/proc/self/gid_map", "0 0 1", report_fd);
    // Stops mounts made here from spreading to other namespaces; pivot_root also refuses to work
    // on shared mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sandbox_fail_child(report_fd, "private /");
    if (mount(FRESH_SOURCE, plan.root, "tmpfs", 0, "mode=0755") != 0) sandbox_fail_child(report_fd, "tmpfs root");
    // Steps run in the order they were queued. A tmpfs step has to come before the files meant to
    // lie in it, since the new mount would hide earlier ones.
    for (int i = 0; i < plan.count; i++) {
        char *path = plan.inside[i];
        make_parents(path, report_fd);
        switch (plan.kind[i]) {
        case 0: copy_in(plan.source[i], path, plan.mode[i], report_fd); break;
        case 1:
            // An earlier step may have made this directory as a parent of its own path, so finding
            // it there is no error.
            if (mkdir(path, plan.mode[i]) != 0 && errno != EEXIST) sandbox_fail_child(report_fd, path);
            break;
        case 2:
            if (symlink(plan.source[i], path) != 0) sandbox_fail_child(report_fd, path);
            break;
        case 3:
            if (mkdir(path, 0755) != 0 && errno != EEXIST) sandbox_fail_child(report_fd, path);
            if (mount(FRESH_SOURCE, path, "tmpfs", 0, "mode=0755") != 0) sandbox_fail_child(report_fd, path);
            break;
        }
    }
    // The console comes after the steps, so that a tmpfs mounted on /dev by one of them cannot
    // cover it.
    make_parents(plan.console, report_fd);
    if (mkfifo(plan.console, 0600) != 0) sandbox_fail_child(report_fd, "console fifo");
    // Held open here, so that what pid 1 writes before the test reads stays.
    int console_keep = open(plan.console, O_RDWR);
    // Opened for both reading and writing, a FIFO does not wait for a peer on Linux, so the keeper
    // does not block here.
    if (console_keep < 0) sandbox_fail_child(report_fd, "console keep");
    // pivot_root needs a directory below the new root on which to hang the old one.
    if (mkdir(plan.old_root, 0700) != 0) sandbox_fail_child(report_fd, "old root");
    if (mkdir(plan.proc, 0555) != 0 && errno != EEXIST) sandbox_fail_child(report_fd, "proc dir");

    pid_t init = fork();
    if (init < 0) sandbox_fail_child(report_fd, "fork");
    if (init == 0) {
        // A child does not inherit the death signal over fork, so pid 1 asks for its own; its
        // death then ends the whole namespace.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // proc first: a new one may only be mounted while a full one is
        // still visible in the namespace.
        if (mount("proc", plan.proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            sandbox_fail_child(report_fd, "proc");
        // Makes the two relative names in the pivot_root call below mean the fresh root and its
        // .old directory.
        if (chdir(plan.root) != 0) sandbox_fail_child(report_fd, "chdir root");
        if (syscall(SYS_pivot_root, ".", ".old") != 0) sandbox_fail_child(report_fd, "pivot_root");
        if (chdir("/") != 0) sandbox_fail_child(report_fd, "chdir /");
        // From here on no mount of the host is left in the namespace.
        if (umount2("/.old", MNT_DETACH) != 0) sandbox_fail_child(report_fd, "detach old root");
        // Possible only after the detach, because a directory with a mount on it cannot be
        // removed.
        rmdir("/.old");
        sandbox_exec_init(report_fd, plan.argv, plan.envp);
    }
    int status = sandbox_report_and_wait(report_fd, init);
    close(console_keep);
    // The fresh root goes with the namespace; the history file is what
    // the test reads of a machine that went down.
    int from = open("/var/log/wtmp", O_RDONLY);
    // pivot_root also changed the root of the keeper, which shares pid 1's mount namespace, so the
    // path opened above lies in the fresh root. The host is reached through the directory
    // descriptor instead.
    int to = openat(plan.keep_dir, "wtmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (from >= 0 && to >= 0) {
        static char buffer[1 << 16];
        ssize_t got;
        while ((got = read(from, buffer, sizeof buffer)) > 0)
            if (write(to, buffer, got) != got) break;
    }
    _exit(sandbox_end_code(status));
}

// Returns 0 even when the removal fails, so that nftw goes on with the remaining entries.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    ::remove(path);
    return 0;
}

// The shared libraries a host program loads, as the dynamic loader lists
// them; none for a static program.
std::vector<std::string> libraries_of(const std::string &program) {
    std::vector<std::string> found;
    std::string command = "ldd '" + program + "' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return found;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string text = line;
        // For "libc.so.6 => /lib/libc.so.6 (0x7f00)" the path starts after the arrow and ends at
        // the next space. The loader's own line has no arrow and is taken from its first slash.
        // The vdso line has neither, and "=> not found" does not go on with a slash, so both are
        // skipped.
        size_t arrow = text.find("=> ");
        size_t start = arrow != std::string::npos ? arrow + 3 : text.find('/');
        if (start == std::string::npos || start >= text.size() || text[start] != '/') continue;
        size_t end = text.find(' ', start);
        found.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    pclose(pipe);
    return found;
}

}  // namespace

// When no directory can be made, dir_ stays empty, boot refuses to run and the destructor has
// nothing to delete.
fresh_root::fresh_root() {
    char templ[] = "/tmp/velmora-fresh-XXXXXX";
    if (!mkdtemp(templ)) {
        failure_ = "mkdtemp failed";
        return;
    }
    dir_ = templ;
    staging_ = dir_ + "/staging";
    mkdir(staging_.c_str(), 0755);
    mkdir((dir_ + "/root").c_str(), 0755);
}

// Killing the keeper also ends pid 1 through its death signal. The reader thread is joined before
// its descriptor is closed, since it may still be polling it.
fresh_root::~fresh_root() {
    if (keeper_ > 0) {
        kill(keeper_, SIGKILL);
        int status;
        while (waitpid(keeper_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (console_fd_ >= 0) close(console_fd_);
    if (dir_.empty()) return;
    // The tmpfs lived only in the namespace; here the directories are empty.
    if (read_text("/proc/self/mountinfo").find(dir_) != std::string::npos) return;
    // Contents go before their directory (FTW_DEPTH), links are not followed (FTW_PHYS) and other
    // file systems are not entered (FTW_MOUNT).
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Libraries keep their host paths, because that is where the dynamic loader looks for them. One
// that an earlier program brought along is not queued twice, which also saves room in the plan.
void fresh_root::program(const std::string &host_path, const std::string &inside) {
    steps_.push_back({0, inside, host_path, 0755});
    for (const std::string &library : libraries_of(host_path)) {
        bool known = false;
        for (const step &s : steps_) known = known || (s.kind == 0 && s.inside == library);
        if (!known) steps_.push_back({0, library, library, 0755});
    }
}

// The content goes to a host file at once, and the keeper copies it in during boot. The step count
// serves as its name: the third step, with two queued before it, is staged as "2".
void fresh_root::text(const std::string &inside, const std::string &content, int mode) {
    std::string path = staging_ + "/" + std::to_string(steps_.size());
    std::ofstream(path, std::ios::binary) << content;
    steps_.push_back({0, inside, path, mode});
}

void fresh_root::directory(const std::string &inside) { steps_.push_back({1, inside, "", 0755}); }
// The target is stored as written, so an absolute one is resolved inside the fresh root and not on
// the host.
void fresh_root::link(const std::string &target, const std::string &inside) { steps_.push_back({2, inside, target, 0}); }
void fresh_root::tmpfs(const std::string &inside) { steps_.push_back({3, inside, "", 0755}); }

bool fresh_root::boot(const std::vector<std::string> &args) {
    if (!failure_.empty()) return false;
    // One plan serves every object of the process, so boots must not overlap; the assignment sets
    // the count back to 0.
    static root_plan plan;
    plan = root_plan();
    std::string root = dir_ + "/root";
    // The loop below has no bound of its own: 160 steps fit, 161 are refused here.
    if ((int)steps_.size() > MAX_STEPS) {
        failure_ = "too many steps for the plan";
        return false;
    }
    snprintf(plan.root, sizeof plan.root, "%s", root.c_str());
    for (const step &s : steps_) {
        int i = plan.count++;
        plan.kind[i] = s.kind;
        snprintf(plan.inside[i], sizeof plan.inside[i], "%s%s", root.c_str(), s.inside.c_str());
        snprintf(plan.source[i], sizeof plan.source[i], "%s", s.source.c_str());
        plan.mode[i] = s.mode;
    }
    snprintf(plan.console, sizeof plan.console, "%s/dev/console", root.c_str());
    snprintf(plan.old_root, sizeof plan.old_root, "%s/.old", root.c_str());
    snprintf(plan.proc, sizeof plan.proc, "%s/proc", root.c_str());
    static std::vector<std::string> words;
    words.assign(1, "/sbin/init");
    words.insert(words.end(), args.begin(), args.end());
    size_t w = 0;
    // argv has 32 slots, so 31 words including /sbin/init are passed on and the last slot holds
    // the null.
    for (; w < words.size() && w < 31; w++) plan.argv[w] = const_cast<char *>(words[w].c_str());
    plan.argv[w] = nullptr;
    static std::vector<std::string> vars;
    vars = {"HOME=/", "TERM=linux"};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char *value = getenv(pass)) vars.push_back(std::string(pass) + "=" + value);
    size_t v = 0;
    for (; v < vars.size() && v < 7; v++) plan.envp[v] = const_cast<char *>(vars[v].c_str());
    plan.envp[v] = nullptr;

    std::string kept = dir_ + "/kept";
    mkdir(kept.c_str(), 0700);
    // Opened before the fork, while host paths still lead to the host for the process that will
    // use it.
    plan.keep_dir = open(kept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int report[2];
    if (plan.keep_dir < 0 || pipe2(report, O_CLOEXEC) != 0) {
        failure_ = "pipe failed";
        return false;
    }
    fflush(nullptr);
    pid_t test_pid = getpid();
    keeper_ = fork();
    if (keeper_ == 0) {
        close(report[0]);
        fcntl(plan.keep_dir, F_SETFD, 0);
        keeper_main(plan, report[1], test_pid);
    }
    close(plan.keep_dir);
    // As long as the test held this end, the read loop below would never see the end of the pipe.
    close(report[1]);
    std::string answer;
    char buffer[600];
    ssize_t n;
    // Read to the end: the keeper's copy closes after "pid N", pid 1's
    // closes on its exec, after the pivot into the fresh root. A failure
    // before that adds its text.
    while ((n = read(report[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) answer.append(buffer, n);
    close(report[0]);
    // If pid 1 fails after the keeper's report, the texts join up, as in "pid 4321pivot_root:
    // Invalid argument". The colon gives it away, since a good answer holds only the number.
    bool started = answer.rfind("pid ", 0) == 0 && answer.find(':') == std::string::npos;
    if (started) {
        init_pid_ = atoi(answer.c_str() + 4);
        // Never take the host's root (and its console) for pid 1's.
        struct stat host_root, fresh;
        // A tmpfs has its own device number, so equal numbers mean that /proc/N/root still leads
        // to the test's root.
        if (stat("/", &host_root) != 0 || stat(outside("/").c_str(), &fresh) != 0 || host_root.st_dev == fresh.st_dev) {
            answer += ": pid 1 did not reach its fresh root";
            started = false;
        }
    }
    if (!started) {
        failure_ = answer.empty() ? "the fresh root did not start" : answer;
        kill(keeper_, SIGKILL);
        int status;
        waitpid(keeper_, &status, 0);
        keeper_ = -1;
        init_pid_ = -1;
        return false;
    }
    // O_NONBLOCK lets the open return without a writer and keeps the reader thread from hanging in
    // read.
    console_fd_ = open(outside("/dev/console").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat console_stat;
    if (console_fd_ < 0 || fstat(console_fd_, &console_stat) != 0 || !S_ISFIFO(console_stat.st_mode)) {
        failure_ = "cannot open the console FIFO";
        return false;
    }
    reader_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{console_fd_, POLLIN, 0};
            // The 100 ms limit makes the thread look at stopping_ even when the console is silent.
            if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN)) continue;
            char chunk[4096];
            ssize_t got = read(console_fd_, chunk, sizeof chunk);
            if (got <= 0) continue;
            std::lock_guard<std::mutex> hold(lock_);
            console_.append(chunk, got);
        }
    });
    return true;
}

// The keeper fills this file after pid 1 has ended, so read it once wait_end has returned a code.
std::string fresh_root::kept_wtmp() const { return read_text(dir_ + "/kept/wtmp"); }

// /proc/N/root leads into pid 1's own mounts, so the path works only while pid 1 lives.
std::string fresh_root::outside(const std::string &inside) const {
    return "/proc/" + std::to_string(init_pid_) + "/root" + inside;
}

std::string fresh_root::mountinfo() const { return read_text("/proc/" + std::to_string(init_pid_) + "/mountinfo"); }

// Returns an empty string when all is well, else the reason. The namespace links read like
// "user:[4026531837]", and equal texts mean the same namespace.
std::string fresh_root::host_free() const {
    if (init_pid_ <= 0) return "pid 1 is not running";
    char ours[128] = {}, theirs[128] = {};
    std::string user_ns = "/proc/" + std::to_string(init_pid_) + "/ns/user";
    if (readlink("/proc/self/ns/user", ours, sizeof ours - 1) <= 0 ||
        readlink(user_ns.c_str(), theirs, sizeof theirs - 1) <= 0)
        return "cannot read the user namespaces";
    if (strcmp(ours, theirs) == 0) return "pid 1 shares the test's user namespace";
    std::string table = mountinfo();
    if (table.empty()) return "pid 1's mount table cannot be read";
    std::istringstream lines(table);
    std::string line;
    while (std::getline(lines, line)) {
        // "id parent dev root point options [optional...] - type source super"
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, options, word, type, source;
        fields >> id >> parent >> dev >> root >> point >> options;
        // There may be none or several optional fields, so words are skipped up to the lone dash,
        // after which type and source follow.
        while (fields >> word && word != "-") {
        }
        fields >> type >> source;
        // A root other than "/" would mean that only a subtree is mounted, as a bind mount does.
        bool ours_tmpfs = type == "tmpfs" && source == FRESH_SOURCE && root == "/";
        bool own_proc = type == "proc" && root == "/";
        if (!ours_tmpfs && !own_proc) return "a mount that is not fresh: " + line;
    }
    return "";
}

std::string fresh_root::console() {
    std::lock_guard<std::mutex> hold(lock_);
    return console_;
}

// Looks 20 times a second and once more after the last pause, so 0 seconds still gives one look.
bool fresh_root::wait_console(const std::string &text, int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
        if (console().find(text) != std::string::npos) return true;
        usleep(50 * 1000);
    }
    return console().find(text) != std::string::npos;
}

// With O_NONBLOCK a FIFO that nobody reads fails to open instead of blocking the test; a partial
// write counts as failure.
bool fresh_root::write_channel(const std::string &bytes) const {
    int fd = open(outside("/dev/initctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

// Walks the host's /proc and keeps each live process whose PID namespace link equals that of pid
// 1, so pid 1 itself is in the list.
std::vector<std::string> fresh_root::commands() const {
    std::vector<std::string> found;
    if (init_pid_ <= 0) return found;
    char link_text[128] = {}, theirs[128] = {};
    std::string ns = "/proc/" + std::to_string(init_pid_) + "/ns/pid";
    if (readlink(ns.c_str(), theirs, sizeof theirs - 1) <= 0) return found;
    DIR *proc = opendir("/proc");
    if (!proc) return found;
    while (dirent *d = readdir(proc)) {
        if (atoi(d->d_name) <= 0) continue;
        std::string base = std::string("/proc/") + d->d_name;
        memset(link_text, 0, sizeof link_text);
        if (readlink((base + "/ns/pid").c_str(), link_text, sizeof link_text - 1) <= 0) continue;
        if (strcmp(link_text, theirs) != 0) continue;
        std::string status = read_text(base + "/status");
        if (status.find("State:\tZ") != std::string::npos) continue;
        std::string cmd = read_text(base + "/cmdline");
        // Arguments are separated by null bytes: "sh", "-c", "x" come out as "sh -c x".
        for (char &c : cmd)
            if (c == '\0') c = ' ';
        while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
        found.push_back(cmd);
    }
    closedir(proc);
    return found;
}

// Gives the keeper's exit code, which stands for the end of pid 1, and remembers it for later
// calls. A timeout gives -1.
int fresh_root::wait_end(int seconds) {
    if (keeper_ <= 0) return end_;
    for (int i = 0; i <= seconds * 20; i++) {
        int status = 0;
        pid_t got = waitpid(keeper_, &status, WNOHANG);
        if (got == keeper_) {
            // The pid is reaped and may be used again by the system, so the destructor must not
            // signal it.
            keeper_ = -1;
            end_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return end_;
        }
        usleep(50 * 1000);
    }
    return -1;
}
