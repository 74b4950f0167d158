// The QEMU machine of the VM tests: start, console socket, monitor, the
// per-machine archive that adds a table or files to the image, shut-down.
#include "tests/qemu/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "tests/support/host_files.h"

#ifndef VELMORA_VM_IMAGE_DIR
#error "VELMORA_VM_IMAGE_DIR names the folder that tools/vm-image fills"
#endif
#ifndef VELMORA_INIT_BINARY
#error "VELMORA_INIT_BINARY names the binary under test"
#endif

namespace {

// rdinit must come first: the kernel drops the words before it. It names
// pid 1's program inside the initramfs; with init= alone the kernel would
// look for a root device. panic=-1 restarts at once on a panic, which ends
// QEMU (-no-reboot).
constexpr const char *VM_KERNEL_WORDS = "rdinit=/sbin/init console=ttyS0,115200 panic=-1";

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

// One member of a newc archive (the format the kernel unpacks).
void add_cpio_member(std::string &archive, const std::string &name, unsigned mode, const std::string &data) {
    static unsigned inode = 1000;
    char header[111];
    snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", inode++, mode, 0u,
             0u, 1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
    archive += header;
    archive += name;
    archive += '\0';
    while (archive.size() % 4) archive += '\0';
    archive += data;
    while (archive.size() % 4) archive += '\0';
}

// An archive with `files` and every folder above them.
std::string make_archive(const std::vector<vm_file> &files) {
    std::string archive;
    for (const vm_file &file : files) {
        std::string name = file.path.substr(file.path.find_first_not_of('/'));
        for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            add_cpio_member(archive, name.substr(0, slash), 040755, "");
        add_cpio_member(archive, name, 0100000 | file.mode, file.content);
    }
    add_cpio_member(archive, "TRAILER!!!", 0, "");
    return archive;
}

std::string strip_returns(const std::string &text) {
    std::string out;
    for (char c : text)
        if (c != '\r') out += c;
    return out;
}

// Text without the kernel's own lines ("[    1.234567] ...").
std::string without_kernel_lines(const std::string &text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, next - at);
        double stamp;
        char close = 0;
        if (!(sscanf(line.c_str(), "[%lf%c", &stamp, &close) == 2 && close == ']')) out += line;
        at = next;
    }
    return out;
}

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
    close(fd);
    return -1;
}

}  // namespace

std::string vm_image_dir() {
    const char *from_env = getenv("VM_IMAGE_DIR");
    return from_env && *from_env ? from_env : VELMORA_VM_IMAGE_DIR;
}

std::string vm_unavailable_reason() {
    std::string dir = vm_image_dir();
    if (find_in_path("qemu-system-x86_64").empty())
        return "qemu-system-x86_64 is not installed (Debian package qemu-system-x86)";
    for (const char *name : {"/vmlinuz", "/initrd.cpio.gz", "/selinux.cpio.gz"})
        if (!file_exists(dir + name)) return "no virtual-machine image in " + dir + " (run tools/vm-image)";
    if (read_host_file(dir + "/root/sbin/init") != read_host_file(VELMORA_INIT_BINARY))
        return "the image in " + dir + " holds another init than " + VELMORA_INIT_BINARY + " (run tools/vm-image " +
               VELMORA_INIT_BINARY + ")";
    return "";
}

std::string vm_inittab(const std::vector<std::string> &drop_ids, const std::vector<std::string> &add_lines) {
    std::stringstream in(read_host_file(vm_image_dir() + "/root/etc/inittab"));
    std::string table, line;
    while (std::getline(in, line)) {
        bool dropped = false;
        for (const std::string &id : drop_ids) dropped = dropped || line.rfind(id + ":", 0) == 0;
        if (!dropped) table += line + "\n";
    }
    for (const std::string &added : add_lines) table += added + "\n";
    return table;
}

std::string vm_console_message(const std::string &message) { return "\rINIT: " + message + "\r\r\n"; }

std::string vm_report_value(const std::string &serial, const std::string &name) {
    std::string key = "VM-REPORT " + name + "=";
    size_t at = serial.find(key);
    if (at == std::string::npos) return "<missing>";
    at += key.size();
    size_t end = serial.find_first_of("\r\n", at);
    return serial.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

int vm_free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

std::string vm_machine::boot(const vm_options &options) {
    char dir_template[] = "/tmp/velmora-vm-XXXXXX";
    if (!mkdtemp(dir_template)) return std::string("mkdtemp: ") + strerror(errno);
    run_dir = dir_template;
    std::string image = vm_image_dir();

    // The image, the policy overlay if asked for, and this machine's own
    // archive, each starting on a 4-byte boundary as the kernel wants.
    std::string initrd = read_host_file(image + "/initrd.cpio.gz");
    if (initrd.empty()) return "cannot read " + image + "/initrd.cpio.gz";
    if (options.selinux_policy) {
        while (initrd.size() % 4) initrd += '\0';
        initrd += read_host_file(image + "/selinux.cpio.gz");
    }
    std::vector<vm_file> files = options.files;
    if (!options.inittab.empty()) files.push_back({"/etc/inittab", options.inittab, 0644});
    if (!files.empty()) {
        while (initrd.size() % 4) initrd += '\0';
        initrd += make_archive(files);
    }
    std::string initrd_path = run_dir + "/initrd";
    {
        FILE *out = fopen(initrd_path.c_str(), "wb");
        if (!out || fwrite(initrd.data(), 1, initrd.size(), out) != initrd.size()) {
            if (out) fclose(out);
            return "cannot write " + initrd_path;
        }
        fclose(out);
    }

    std::string command_line = VM_KERNEL_WORDS;
    for (const std::string &word : options.kernel_words) command_line += " " + word;
    command_line += " --";
    for (const std::string &word : options.init_words) command_line += " " + word;

    std::vector<std::string> args = {
        find_in_path("qemu-system-x86_64"), "-machine", "pc", "-accel", "tcg", "-m", "256", "-smp", "1",
        "-display", "none", "-nic", "none",
        // A restart of the guest ends QEMU, so a machine that is still there
        // has not restarted.
        "-no-reboot",
        // QEMU waits for the test to connect before the guest starts, so the
        // console loses nothing.
        "-chardev", "socket,id=console,path=" + run_dir + "/serial,server=on,wait=on", "-serial", "chardev:console",
        "-monitor", "unix:" + run_dir + "/monitor,server=on,wait=off",
        "-kernel", image + "/vmlinuz", "-initrd", initrd_path, "-append", command_line};
    return start_qemu(args);
}

std::string vm_machine::boot(const vm_disk &options) {
    char dir_template[] = "/tmp/velmora-vm-XXXXXX";
    if (!mkdtemp(dir_template)) return std::string("mkdtemp: ") + strerror(errno);
    run_dir = dir_template;
    // A sparse copy: the built disk stays clean for the next machine, and
    // this one can be checked from the host once QEMU has ended.
    disk_copy = run_dir + "/disk.img";
    if (system(("cp --sparse=always '" + options.image + "' '" + disk_copy + "'").c_str()) != 0)
        return "cannot copy the disk " + options.image;
    std::string kernel = options.image.substr(0, options.image.rfind('/'));
    kernel = kernel.substr(0, kernel.rfind('/')) + "/vmlinuz";
    if (!file_exists(kernel)) return "no kernel at " + kernel + " (tools/disk-image puts it there)";
    std::string command_line = "root=/dev/nvme0n1 ro console=ttyS0,115200 panic=-1";
    for (const std::string &word : options.kernel_words) command_line += " " + word;
    if (!options.init_words.empty()) {
        command_line += " --";
        for (const std::string &word : options.init_words) command_line += " " + word;
    }
    std::vector<std::string> args = {
        find_in_path("qemu-system-x86_64"), "-machine", "pc", "-accel", "tcg", "-m",
        std::to_string(options.memory_mb), "-smp", std::to_string(options.processors), "-display", "none",
        "-chardev", "socket,id=console,path=" + run_dir + "/serial,server=on,wait=on", "-serial", "chardev:console",
        "-monitor", "unix:" + run_dir + "/monitor,server=on,wait=off",
        "-drive", "file=" + disk_copy + ",if=none,id=d0,format=raw", "-device", "nvme,drive=d0,serial=vm0",
        "-kernel", kernel, "-append", command_line};
    more_copies.clear();
    for (size_t i = 0; i < options.more_images.size(); i++) {
        std::string copy = run_dir + "/disk" + std::to_string(i + 1) + ".img";
        if (system(("cp --sparse=always '" + options.more_images[i] + "' '" + copy + "'").c_str()) != 0)
            return "cannot copy the disk " + options.more_images[i];
        more_copies.push_back(copy);
        std::string id = "d" + std::to_string(i + 1);
        args.insert(args.end(), {"-drive", "file=" + copy + ",if=none,id=" + id + ",format=raw", "-device",
                                 "nvme,drive=" + id + ",serial=vm" + std::to_string(i + 1)});
    }
    // The guest reaches nothing (restrict=on): the forward, from the host's
    // loopback only, is the one way in. Without a forward the card is
    // there all the same, so that the system boots as it would with one.
    std::string nic = "user,model=virtio-net-pci,restrict=on";
    if (options.ssh_port > 0) nic += ",hostfwd=tcp:127.0.0.1:" + std::to_string(options.ssh_port) + "-:22";
    if (options.http_port > 0) nic += ",hostfwd=tcp:127.0.0.1:" + std::to_string(options.http_port) + "-:80";
    args.insert(args.end(), {"-nic", nic});
    if (!options.restarts) args.push_back("-no-reboot");
    return start_qemu(args);
}

std::string vm_machine::start_qemu(std::vector<std::string> &args) {
    log_fd = open((run_dir + "/serial.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    started = std::chrono::steady_clock::now();
    qemu = fork();
    if (qemu < 0) return std::string("fork: ") + strerror(errno);
    if (qemu == 0) {
        // QEMU does not outlive a test binary that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null_fd = open("/dev/null", O_RDONLY);
        int qemu_log = open((run_dir + "/qemu.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null_fd >= 0) dup2(null_fd, 0);
        if (qemu_log >= 0) {
            dup2(qemu_log, 1);
            dup2(qemu_log, 2);
        }
        std::vector<char *> argv;
        for (std::string &arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string failure = connect_serial();
    if (failure.empty()) failure = connect_monitor();
    return failure;
}

std::string vm_machine::connect_serial() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_STEP_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive()) return "qemu ended before its console came up" + tail();
        serial_fd = connect_unix(run_dir + "/serial");
        if (serial_fd >= 0) {
            reader = std::thread([this] { read_serial(); });
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the console socket of qemu did not come up" + tail();
}

void vm_machine::read_serial() {
    while (!stopping) {
        pollfd ready{serial_fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(serial_fd, buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard<std::mutex> hold(lock);
        serial_text.append(buffer, static_cast<size_t>(n));
        if (log_fd >= 0 && write(log_fd, buffer, static_cast<size_t>(n)) < 0) {
            // The copy on disk only helps a look after a failure.
        }
    }
}

std::string vm_machine::connect_monitor() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_STEP_SECONDS);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!alive()) return "qemu ended before its monitor came up" + tail();
        monitor_fd = connect_unix(run_dir + "/monitor");
        if (monitor_fd >= 0) {
            std::string greeting;
            if (!read_until_prompt(greeting)) return "no prompt from the qemu monitor: " + greeting;
            return "";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "the qemu monitor did not come up" + tail();
}

bool vm_machine::read_until_prompt(std::string &text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_STEP_SECONDS);
    while (text.find("(qemu) ") == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd ready{monitor_fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[1024];
        ssize_t n = read(monitor_fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        text.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

std::string vm_machine::monitor_command(const std::string &command) {
    if (monitor_fd < 0) return "no monitor connection";
    std::string line = command + "\n";
    if (write(monitor_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        return "cannot write to the qemu monitor";
    std::string reply;
    if (!read_until_prompt(reply)) return "no answer from the qemu monitor to '" + command + "': " + reply;
    // The monitor echoes the command with line-editing codes and then prints
    // nothing on success.
    for (const char *complaint : {"nknown", "rror", "nvalid"})
        if (reply.find(complaint) != std::string::npos) return "qemu monitor refused '" + command + "': " + reply;
    return "";
}

std::string vm_machine::console() const {
    std::lock_guard<std::mutex> hold(lock);
    return serial_text;
}

std::string vm_machine::tail() const {
    std::string text = console();
    if (text.size() > 5000) text = "..." + text.substr(text.size() - 5000);
    return "\n--- serial console (end) ---\n" + text + "\n--- qemu ---\n" + read_host_file(run_dir + "/qemu.log");
}

double vm_machine::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

bool vm_machine::alive() {
    if (exited || qemu <= 0) return false;
    int status = 0;
    if (waitpid(qemu, &status, WNOHANG) == qemu) {
        exited = true;
        exit_status = status;
        return false;
    }
    return true;
}

std::string vm_machine::wait_for(const std::string &text, int seconds, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (console().find(text, from) != std::string::npos) return "";
        if (!alive()) {
            // The reader may still hold the last output; give it a moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (console().find(text, from) != std::string::npos) return "";
            return "the machine ended (status " + std::to_string(exit_status) + ") before the console showed '" +
                   text + "'" + tail();
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return "the console did not show '" + text + "' within " + std::to_string(seconds) + " s" + tail();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string vm_machine::wait_for_end(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (alive()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return "the machine still runs after " + std::to_string(seconds) + " s" + tail();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

std::string vm_machine::type(const std::string &text) {
    if (serial_fd < 0) return "no console connection";
    if (write(serial_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return std::string("cannot type on the console: ") + strerror(errno);
    return "";
}

std::string vm_machine::wait_for_shell(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // What is typed before the shell reads may be flushed away, wholly or
    // in part (login and sulogin restore the terminal with TCSAFLUSH after
    // the password): try again. The probe has no quote, so that the tail of
    // a cut one leaves no line open to swallow the next (it fails as a
    // command of its own). No kill-line character: on a console without
    // line editing it reaches the shell as part of the word.
    for (int probe = 1;; probe++) {
        size_t from = console().size();
        // The echo of the typed line shows "%s", so only the output matches.
        std::string marker = "VM-READY-" + std::to_string(probe) + ":";
        std::string failure = type("printf VM-%s-%d:\\\\n READY " + std::to_string(probe) + "\n");
        if (!failure.empty()) return failure;
        if (wait_for(marker, 3, from).empty()) return "";
        if (!alive() || std::chrono::steady_clock::now() >= deadline)
            return "no shell answered on the console within " + std::to_string(seconds) + " s" + tail();
    }
}

std::string vm_machine::run(const std::string &command, std::string &output, int seconds) {
    int n = ++command_count;
    // Kernel messages may land anywhere, even between a marker and its line
    // end, so a marker ends in a character of its own.
    std::string begin = "VM-BEGIN-" + std::to_string(n) + ":";
    std::string end = "VM-END-" + std::to_string(n) + ":";
    size_t from = console().size();
    std::string failure = type("printf 'VM-%s-%d:\\n' BEGIN " + std::to_string(n) + "; " + command +
                               "; printf 'VM-%s-%d:\\n' END " + std::to_string(n) + "\n");
    if (failure.empty()) failure = wait_for(end, seconds, from);
    if (!failure.empty()) return "running '" + command + "': " + failure;
    std::string text = console();
    size_t at = text.find(begin, from);
    size_t stop = text.find(end, from);
    if (at == std::string::npos || stop < at) return "the output of '" + command + "' is garbled" + tail();
    output = without_kernel_lines(strip_returns(text.substr(at + begin.size(), stop - at - begin.size())));
    if (!output.empty() && output[0] == '\n') output.erase(0, 1);
    return "";
}

void vm_machine::shut_down() {
    if (alive()) {
        if (monitor_fd >= 0) monitor_command("quit");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(VM_QUIT_SECONDS);
        while (alive() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (alive()) {
            kill(qemu, SIGKILL);
            waitpid(qemu, nullptr, 0);
            exited = true;
        }
    }
    stopping = true;
    if (reader.joinable()) reader.join();
    for (int *fd : {&serial_fd, &monitor_fd, &log_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (!run_dir.empty()) {
        // Failing tests have printed what they need; a look at the whole
        // console after a failure: set VM_KEEP=1.
        const char *keep = getenv("VM_KEEP");
        if (!(keep && *keep == '1')) {
            for (const char *name : {"/serial", "/monitor", "/qemu.log", "/serial.log", "/initrd", "/disk.img"})
                unlink((run_dir + name).c_str());
            for (const std::string &copy : more_copies) unlink(copy.c_str());
            rmdir(run_dir.c_str());
        }
        run_dir.clear();
    }
}
