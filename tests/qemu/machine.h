// A QEMU virtual machine (software emulation, one core) that boots the
// image of tools/vm-image, or a Debian disk of tools/disk-image, with
// velmora as pid 1, for tests that need a real kernel. The serial console comes through a socket (nothing is lost, and
// the test can type on it); the QEMU monitor, on a socket of its own, presses
// keys. Each machine lives in a private folder under /tmp, with its whole
// console output as "serial.log"; shut_down removes the folder unless
// VM_KEEP=1 is set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Generous: software emulation is slow, and slower still on a loaded machine.
constexpr int VM_BOOT_SECONDS = 180;
constexpr int VM_STEP_SECONDS = 90;
constexpr int VM_QUIT_SECONDS = 30;

// A file that the machine's own small archive puts into the image, on top of
// what tools/vm-image built (the kernel unpacks that archive last).
struct vm_file {
    std::string path;  // absolute inside the machine, e.g. "/etc/inittab"
    std::string content;
    unsigned mode = 0644;
};

struct vm_options {
    // The table; empty keeps the image's own (tools/vm.inittab).
    std::string inittab;
    std::vector<vm_file> files;
    // Kernel command-line words the kernel itself reads (before "--").
    std::vector<std::string> kernel_words;
    // Words after "--", which reach pid 1 as its arguments.
    std::vector<std::string> init_words;
    // Appends the image's SELinux policy overlay (/etc/selinux).
    bool selinux_policy = false;
};

// A machine that boots a raw disk image (tools/disk-image) instead of the
// initramfs: a copy of the disk in the machine's folder (`disk_copy`) is the
// root file system on an NVMe drive, without an initramfs, and the machine
// has a network card on QEMU's user-mode network.
struct vm_disk {
    std::string image;
    // The guest's port 22 reachable on 127.0.0.1:`ssh_port` (0: no forward).
    int ssh_port = 0;
    // A restart of the guest restarts the machine instead of ending QEMU.
    bool restarts = false;
    int memory_mb = 256;
    int processors = 1;
    // Words after "--" on the kernel's command line, for pid 1.
    std::vector<std::string> init_words;
    // Words for the kernel itself (before "--"), e.g. "init=PATH".
    std::vector<std::string> kernel_words;
    // The guest's port 80 reachable on 127.0.0.1:`http_port` (0: no forward).
    int http_port = 0;
    // Further raw disks, each copied into the machine's folder like the
    // first and attached as the next NVMe drive (nvme1n1, nvme2n1...).
    std::vector<std::string> more_images;
};

// The folder tools/vm-image filled: VM_IMAGE_DIR, else build/vm.
std::string vm_image_dir();

// Why the machine cannot run here ("" when it can): no QEMU, no image, or
// an image that holds another init than the one under test.
std::string vm_unavailable_reason();

// The image's table, tools/vm.inittab, with the lines whose id is one of
// `drop_ids` left out and `add_lines` (each a whole line) appended.
std::string vm_inittab(const std::vector<std::string> &drop_ids, const std::vector<std::string> &add_lines);

// A console message as it reaches the serial line: velmora writes
// "\rINIT: <message>\r\n", and the line's output processing (onlcr) puts one
// more carriage return before the line feed.
std::string vm_console_message(const std::string &message);
// velmora writes the prefix, the text and the line end one by one, so while
// other processes write to the console too, their output may come between
// them: tests that wait while a shell runs wait for the bare text.

// The value of "VM-REPORT NAME=value" (from /bin/vm-report) in `serial`, or
// "<missing>".
std::string vm_report_value(const std::string &serial, const std::string &name);

// A free TCP port on 127.0.0.1 for a forward to the guest.
int vm_free_port();

struct vm_machine {
    std::string run_dir;
    std::string disk_copy;  // the disk the machine boots, when it boots one
    std::vector<std::string> more_copies;  // the copies of vm_disk::more_images
    pid_t qemu = -1;
    int exit_status = 0;  // wait status, once `alive` has seen QEMU end
    bool exited = false;
    std::chrono::steady_clock::time_point started;

    vm_machine() = default;
    vm_machine(const vm_machine &) = delete;
    vm_machine &operator=(const vm_machine &) = delete;
    ~vm_machine() { shut_down(); }

    // Starts QEMU with `options`; returns "" or what went wrong. The boot
    // itself goes on in the background: wait for console text.
    std::string boot(const vm_options &options);
    // The same with a disk.
    std::string boot(const vm_disk &disk);

    // Everything the serial console has shown so far.
    std::string console() const;
    // The end of the console, QEMU's own output and the folder, for failures.
    std::string tail() const;
    // Seconds since QEMU started.
    double seconds() const;

    bool alive();

    // Polls the console until it holds `text` at or after byte `from`;
    // returns "" or why the wait failed.
    std::string wait_for(const std::string &text, int seconds, size_t from = 0);

    // Waits for the machine to end by itself; returns "" or why not.
    std::string wait_for_end(int seconds);

    // Types `text` on the serial console.
    std::string type(const std::string &text);

    // One command on the QEMU monitor (e.g. "sendkey alt-up"); returns ""
    // or what went wrong.
    std::string monitor_command(const std::string &command);

    // Waits until a shell reads the console: types a probe again and again
    // until its output shows. Returns "" or why no shell answered.
    std::string wait_for_shell(int seconds);

    // Runs `command` in the console shell and puts its output (carriage
    // returns removed) into `output`. Returns "" or what went wrong.
    std::string run(const std::string &command, std::string &output, int seconds = VM_STEP_SECONDS);

    // Ends QEMU (monitor "quit", then SIGKILL) and removes the folder.
    void shut_down();

private:
    std::string start_qemu(std::vector<std::string> &args);
    std::string connect_serial();
    std::string connect_monitor();
    bool read_until_prompt(std::string &text);
    void read_serial();

    mutable std::mutex lock;
    std::string serial_text;
    int serial_fd = -1;
    int monitor_fd = -1;
    int log_fd = -1;
    int command_count = 0;
    std::atomic<bool> stopping{false};
    std::thread reader;
};
