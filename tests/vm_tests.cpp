// Behaviour that only a real kernel shows: velmora boots as pid 1 of a QEMU
// virtual machine (software emulation), built by tools/vm-image, and the
// tests read its serial console and press keys through the QEMU monitor.
// One machine serves the whole suite; its serial output is kept in the image
// folder as "last-serial.log" for a look after a failure.
//
// The table in the image (see tools/vm-image):
//   id:3:initdefault:
//   si::sysinit:/bin/vm-sysinit                 prints "VM-SYSINIT done"
//   rp:3:wait:/bin/vm-report                    prints "VM-REPORT NAME=value"
//   ca:3:ctrlaltdel:/bin/vm-event ctrlaltdel    prints "VM-EVENT ctrlaltdel N"
//   kb:3:kbrequest:/bin/vm-event kbrequest      prints "VM-EVENT kbrequest N"
// N counts the runs in /tmp, which a restart of the machine would empty.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host_files.h"

#ifndef VELMORA_VM_IMAGE_DIR
#error "VELMORA_VM_IMAGE_DIR names the folder that tools/vm-image fills"
#endif
#ifndef VELMORA_INIT_BINARY
#error "VELMORA_INIT_BINARY names the binary under test"
#endif

namespace {

// Generous: software emulation is slow, and slower still on a loaded machine.
constexpr int VM_BOOT_SECONDS = 300;
constexpr int VM_EVENT_SECONDS = 120;
constexpr int VM_QUIT_SECONDS = 30;

// rdinit names pid 1's program inside the initramfs; the image has no /init,
// and with init= alone the kernel would look for a root device to mount.
// panic=-1 restarts at once on a panic, which ends QEMU (-no-reboot).
constexpr const char *VM_KERNEL_COMMAND_LINE = "console=ttyS0,115200 rdinit=/sbin/init panic=-1";

// A console message as it reaches the serial line: the supervisor writes
// "\rINIT: <message>\r\n", and the line's output processing (onlcr) puts one
// more carriage return before the line feed.
std::string console_message(const std::string &message) { return "\rINIT: " + message + "\r\r\n"; }

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string find_in_path(const char *name) {
    const char *path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string kernel_name(const std::string &image_dir) {
    std::string name = read_host_file(image_dir + "/kernel-package");
    while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
    return name.empty() ? "unknown" : name;
}

// The value of "VM-REPORT NAME=value" on the serial console, or "<missing>".
std::string report_value(const std::string &serial, const std::string &name) {
    std::string key = "VM-REPORT " + name + "=";
    size_t at = serial.find(key);
    if (at == std::string::npos) return "<missing>";
    at += key.size();
    size_t end = serial.find_first_of("\r\n", at);
    return serial.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::stringstream in(text);
    std::string word;
    while (in >> word) {
        if (!word.empty() && word.back() == ';') word.pop_back();
        words.push_back(word);
    }
    return words;
}

struct vm_machine {
    std::string image_dir;
    std::string run_dir;
    std::string serial_path;
    std::string monitor_path;
    pid_t qemu = -1;
    int exit_status = 0;
    bool exited = false;
    int monitor = -1;
    std::chrono::steady_clock::time_point started;

    std::string serial() const { return read_host_file(serial_path); }

    std::string serial_tail() const {
        std::string text = serial();
        if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
        return "\n--- serial console (end) ---\n" + text + "\n--- qemu ---\n" + read_host_file(run_dir + "/qemu.log") +
               "\n--- whole log: " + image_dir + "/last-serial.log";
    }

    bool alive() {
        if (exited || qemu <= 0) return false;
        int status = 0;
        if (waitpid(qemu, &status, WNOHANG) == qemu) {
            exited = true;
            exit_status = status;
            return false;
        }
        return true;
    }

    std::string boot() {
        char dir_template[] = "/tmp/velmora-vm-XXXXXX";
        if (!mkdtemp(dir_template)) return std::string("mkdtemp: ") + strerror(errno);
        run_dir = dir_template;
        serial_path = run_dir + "/serial";
        monitor_path = run_dir + "/monitor";
        std::string qemu_path = find_in_path("qemu-system-x86_64");
        std::vector<std::string> args = {
            qemu_path, "-machine", "pc", "-accel", "tcg", "-m", "256", "-smp", "1",
            "-display", "none", "-nic", "none",
            // A restart of the guest ends QEMU, so a machine that is still
            // there has not restarted.
            "-no-reboot",
            "-serial", "file:" + serial_path,
            "-monitor", "unix:" + monitor_path + ",server=on,wait=off",
            "-kernel", image_dir + "/vmlinuz", "-initrd", image_dir + "/initrd.cpio.gz",
            "-append", VM_KERNEL_COMMAND_LINE};
        started = std::chrono::steady_clock::now();
        qemu = fork();
        if (qemu < 0) return std::string("fork: ") + strerror(errno);
        if (qemu == 0) {
            // QEMU does not outlive a test binary that dies.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null_fd = open("/dev/null", O_RDONLY);
            int log_fd = open((run_dir + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (null_fd >= 0) dup2(null_fd, 0);
            if (log_fd >= 0) {
                dup2(log_fd, 1);
                dup2(log_fd, 2);
            }
            std::vector<char *> argv;
            for (std::string &arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return connect_monitor();
    }

    std::string connect_monitor() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_EVENT_SECONDS);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!alive()) return "qemu ended before its monitor came up";
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            snprintf(address.sun_path, sizeof address.sun_path, "%s", monitor_path.c_str());
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
                monitor = fd;
                std::string greeting;
                if (!read_until_prompt(greeting)) return "no prompt from the qemu monitor: " + greeting;
                return "";
            }
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "the qemu monitor did not come up";
    }

    bool read_until_prompt(std::string &text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_EVENT_SECONDS);
        while (text.find("(qemu) ") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pollfd ready{monitor, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[1024];
            ssize_t n = read(monitor, buffer, sizeof buffer);
            if (n <= 0) return false;
            text.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }

    // Runs one monitor command; returns "" or what went wrong.
    std::string monitor_command(const std::string &command) {
        if (monitor < 0) return "no monitor connection";
        std::string line = command + "\n";
        if (write(monitor, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return "cannot write to the qemu monitor";
        std::string reply;
        if (!read_until_prompt(reply)) return "no answer from the qemu monitor to '" + command + "': " + reply;
        // The monitor echoes the command with line-editing codes and then
        // prints nothing on success.
        for (const char *complaint : {"nknown", "rror", "nvalid"})
            if (reply.find(complaint) != std::string::npos) return "qemu monitor refused '" + command + "': " + reply;
        return "";
    }

    // Polls the serial console until it holds `text` after byte `from`.
    // Returns "" or why the wait failed.
    std::string wait_for(const std::string &text, int seconds, size_t from = 0) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::string now = serial();
            if (now.size() > from && now.find(text, from) != std::string::npos) return "";
            if (!alive()) {
                // Its last output may have landed between the two looks.
                if (serial().find(text, from) != std::string::npos) return "";
                return "the machine ended (status " + std::to_string(exit_status) + ") before the console showed '" +
                       text + "'" + serial_tail();
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return "the console did not show '" + text + "' within " + std::to_string(seconds) + " s" +
                       serial_tail();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    void shut_down() {
        if (alive()) {
            monitor_command("quit");
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_QUIT_SECONDS);
            while (alive() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (alive()) {
                kill(qemu, SIGKILL);
                waitpid(qemu, nullptr, 0);
                exited = true;
            }
        }
        if (monitor >= 0) close(monitor);
        monitor = -1;
        if (!run_dir.empty()) {
            std::ofstream keep(image_dir + "/last-serial.log", std::ios::binary);
            keep << serial();
            for (const char *name : {"/serial", "/monitor", "/qemu.log"}) unlink((run_dir + name).c_str());
            rmdir(run_dir.c_str());
        }
    }
};

class VirtualMachine : public ::testing::Test {
protected:
    static vm_machine *vm;
    static std::string skip_reason;
    static std::string boot_failure;

    static std::string image_dir() {
        const char *from_env = getenv("VELMORA_VM_IMAGE");
        return from_env && *from_env ? from_env : VELMORA_VM_IMAGE_DIR;
    }

    static void SetUpTestSuite() {
        std::string dir = image_dir();
        if (find_in_path("qemu-system-x86_64").empty()) {
            skip_reason = "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
            return;
        }
        if (!file_exists(dir + "/vmlinuz") || !file_exists(dir + "/initrd.cpio.gz")) {
            skip_reason = "no virtual-machine image in " + dir + " (run tools/vm-image)";
            return;
        }
        if (read_host_file(dir + "/root/sbin/init") != read_host_file(VELMORA_INIT_BINARY)) {
            skip_reason = "the image in " + dir + " holds another init than " + VELMORA_INIT_BINARY +
                          " (run tools/vm-image " + VELMORA_INIT_BINARY + ")";
            return;
        }
        vm = new vm_machine;
        vm->image_dir = dir;
        boot_failure = vm->boot();
        // The boot is over when the report entry has ended and the level is
        // idle; the event entries must not have run by then.
        if (boot_failure.empty())
            boot_failure = vm->wait_for(console_message("no more processes left in this runlevel"), VM_BOOT_SECONDS);
        if (boot_failure.empty()) {
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - vm->started).count();
            printf("[          ] booted to an idle level 3 in %.1f s (kernel %s)\n", seconds,
                   kernel_name(dir).c_str());
        }
    }

    static void TearDownTestSuite() {
        if (vm) vm->shut_down();
        delete vm;
        vm = nullptr;
    }

    void SetUp() override {
        if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
        ASSERT_TRUE(boot_failure.empty()) << "the machine did not boot: " << boot_failure;
    }

    // Presses `key` and waits for run `run` of the entry behind `event`;
    // returns "" or what went wrong.
    static std::string press_and_wait(const std::string &key, const std::string &event, int run) {
        size_t before = vm->serial().size();
        std::string failure = vm->monitor_command("sendkey " + key);
        if (!failure.empty()) return failure;
        return vm->wait_for("VM-EVENT " + event + " " + std::to_string(run) + "\r\n", VM_EVENT_SECONDS, before);
    }
};

vm_machine *VirtualMachine::vm = nullptr;
std::string VirtualMachine::skip_reason;
std::string VirtualMachine::boot_failure;

TEST_F(VirtualMachine, BootsThroughSysinitIntoTheDefaultLevel) {
    std::string serial = vm->serial();
    size_t banner = serial.find(console_message("version 2.86 booting"));
    size_t sysinit = serial.find("VM-SYSINIT done\r\n");
    size_t level = serial.find(console_message("Entering runlevel: 3"));
    ASSERT_NE(banner, std::string::npos) << vm->serial_tail();
    ASSERT_NE(sysinit, std::string::npos) << vm->serial_tail();
    ASSERT_NE(level, std::string::npos) << vm->serial_tail();
    EXPECT_LT(banner, sysinit);
    EXPECT_LT(sysinit, level);
    EXPECT_EQ(count_of(serial, "version 2.86 booting"), 1u);
    // The sysinit script reports its own failures; none may show.
    EXPECT_EQ(serial.find("VM-SYSINIT proc not mounted"), std::string::npos);
    EXPECT_EQ(serial.find("VM-SYSINIT sys not mounted"), std::string::npos);
    EXPECT_EQ(serial.find("VM-SYSINIT keymap not loaded"), std::string::npos);
    // Pid 1 shows its run level as its command line.
    EXPECT_EQ(report_value(serial, "PID1").substr(0, 8), "init [3]");
}

// Without a policy on the machine the load fails in permissive mode, and the
// boot goes on; the marker reaches the children through pid 1's environment.
TEST_F(VirtualMachine, ChildrenInheritTheSecurityMarkerAfterThePolicyStep) {
    std::string serial = vm->serial();
    EXPECT_EQ(report_value(serial, "SELINUX_INIT"), "YES") << vm->serial_tail();
    EXPECT_EQ(report_value(serial, "RUNLEVEL"), "3");
    EXPECT_EQ(serial.find("Unable to load SELinux Policy"), std::string::npos);
    EXPECT_EQ(serial.find("Kernel panic"), std::string::npos);
}

TEST_F(VirtualMachine, ChildrenRunOnTheConsoleTheKernelGave) {
    std::string serial = vm->serial();
    EXPECT_EQ(report_value(serial, "CONSOLE"), "/dev/console") << vm->serial_tail();
    EXPECT_EQ(report_value(serial, "TTY"), "/dev/console");
    // /dev/console is the serial line that the kernel was told to use.
    EXPECT_EQ(report_value(serial, "ACTIVE"), "ttyS0");

    // The supervisor put the console into its fixed modes (at boot and for
    // the waited-for sysinit entry): a serial line starts with iexten, echoe
    // and echok on and kill = ^U, and keeps the speed that the kernel set.
    std::string stty = report_value(serial, "STTY");
    std::vector<std::string> modes = words_of(stty);
    std::string missing;
    for (const char *mode : {"-iexten", "-echoe", "-echok", "echoprt", "echoctl", "echoke", "icanon", "isig", "ixany",
                             "ixon", "icrnl", "ignpar", "onlcr", "opost", "cread", "clocal", "hupcl", "-crtscts",
                             "115200"}) {
        bool found = false;
        for (const std::string &word : modes) found = found || word == mode;
        if (!found) missing += std::string(" ") + mode;
    }
    for (const char *control : {"intr = ^C", "quit = ^\\", "erase = ^?", "kill = ^X", "eof = ^D", "start = ^Q",
                                "stop = ^S", "susp = ^Z", "min = 1", "time = 0"})
        if (stty.find(control) == std::string::npos) missing += std::string(" [") + control + "]";
    EXPECT_EQ(missing, "") << "stty -a on the console: " << stty;
}

// The kernel turns the key into SIGINT for pid 1 only because velmora asked
// for it; otherwise it would restart the machine and QEMU would end.
TEST_F(VirtualMachine, CtrlAltDelRunsItsEntryAtEachPressWithoutRestart) {
    std::string serial = vm->serial();
    ASSERT_EQ(serial.find("VM-EVENT ctrlaltdel"), std::string::npos) << "ran before any key: " << vm->serial_tail();
    size_t keyboard_runs = count_of(serial, "VM-EVENT kbrequest");
    for (int run = 1; run <= 2; run++) {
        std::string failure = press_and_wait("ctrl-alt-delete", "ctrlaltdel", run);
        ASSERT_TRUE(failure.empty()) << "press " << run << ": " << failure;
    }
    serial = vm->serial();
    EXPECT_TRUE(vm->alive()) << "the machine ended" << vm->serial_tail();
    EXPECT_EQ(count_of(serial, "VM-EVENT ctrlaltdel"), 2u) << vm->serial_tail();
    EXPECT_EQ(count_of(serial, "version 2.86 booting"), 1u);
    EXPECT_EQ(serial.find("reboot: Restarting system"), std::string::npos);
    EXPECT_EQ(count_of(serial, "VM-EVENT kbrequest"), keyboard_runs) << "ctrl-alt-del started the kbrequest entry";
}

// Alt+Up is bound to the keyboard request by the image's keymap; the kernel
// signals whoever issued KDSIGACCEPT, which only velmora does.
TEST_F(VirtualMachine, KeyboardRequestKeyRunsItsEntryAtEachPress) {
    std::string serial = vm->serial();
    ASSERT_EQ(serial.find("VM-EVENT kbrequest"), std::string::npos) << "ran before any key: " << vm->serial_tail();
    size_t ctrl_alt_del_runs = count_of(serial, "VM-EVENT ctrlaltdel");
    for (int run = 1; run <= 2; run++) {
        std::string failure = press_and_wait("alt-up", "kbrequest", run);
        ASSERT_TRUE(failure.empty()) << "press " << run << ": " << failure;
    }
    serial = vm->serial();
    EXPECT_TRUE(vm->alive()) << "the machine ended" << vm->serial_tail();
    EXPECT_EQ(count_of(serial, "VM-EVENT kbrequest"), 2u) << vm->serial_tail();
    EXPECT_EQ(count_of(serial, "VM-EVENT ctrlaltdel"), ctrl_alt_del_runs) << "alt-up started the ctrlaltdel entry";
    EXPECT_EQ(count_of(serial, "version 2.86 booting"), 1u);
}

}  // namespace
