// Converts the Debian 12 server of tools/disk-image from systemd to velmora
// the way an administrator does it on a running machine: boots a copy of the
// server in QEMU, logs in as root on the serial console, copies velmora's
// packages in from a disk that holds them (label velmora-debs), installs
// them with `dpkg -i`, reboots with `reboot`, logs in on the machine now
// run by velmora and powers it off. What the machine then holds on its
// disks is the converted server.
//
//   disk_convert SERVER_DIR DEBS_IMAGE OUT_DIR
//
// SERVER_DIR holds disk.img, data.img and interface (tools/disk-image);
// OUT_DIR gets disk.img, data.img, the name the card had under systemd
// (systemd-interface), how each daemon answered under systemd, one probe
// line each (systemd-services, see tests/support/disk_services.h) and the
// whole console (console.log). Exit status 0
// when every step did what it should; else the step and the console's end.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/disk_login.h"
#include "tests/support/disk_services.h"
#include "tests/support/host_files.h"
#include "tests/qemu/machine.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

int fail(vm_machine &vm, const std::string &out_dir, const std::string &what) {
    fprintf(stderr, "disk-convert: %s\n%s\n", what.c_str(), vm.tail().c_str());
    write_file(out_dir + "/console.log", vm.console());
    return 1;
}

// The output of `command` in the console shell, or "" with `failure` set.
std::string guest(vm_machine &vm, const std::string &command, std::string &failure, int seconds = VM_STEP_SECONDS) {
    std::string output;
    failure = vm.run(command, output, seconds);
    return output;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: disk_convert SERVER_DIR DEBS_IMAGE OUT_DIR\n");
        return 2;
    }
    std::string server = argv[1], debs = argv[2], out = argv[3];
    std::string interface = read_file(server + "/interface");
    while (!interface.empty() && interface.back() == '\n') interface.pop_back();
    if (interface.empty()) {
        fprintf(stderr, "disk-convert: no %s/interface (run tools/disk-image)\n", server.c_str());
        return 1;
    }

    vm_machine vm;
    vm_disk options;
    options.image = server + "/disk.img";
    options.more_images = {server + "/data.img", debs};
    options.memory_mb = DISK_MEMORY_MB;
    options.restarts = true;
    std::string failure = vm.boot(options);
    if (!failure.empty()) return fail(vm, out, "cannot start the machine: " + failure);

    // On systemd: the server as installed, its card up under udev's name
    // (the VPN's tunnel has an address of its own).
    failure = disk_log_in(vm, "root", "root");
    if (!failure.empty()) return fail(vm, out, "no root login under systemd: " + failure);
    std::string init = guest(vm, "readlink /proc/1/exe", failure);
    if (!failure.empty() || init.find("systemd") == std::string::npos)
        return fail(vm, out, "pid 1 is not systemd before the conversion: " + init + failure);
    std::string cards =
        guest(vm, "for i in $(seq 150); do ip -4 -o addr show scope global | awk '$2 !~ /^tun/' | grep -q . && break; sleep 0.2; done;"
                  " ip -4 -o addr show scope global | awk '$2 !~ /^tun/ { print $2 }'",
              failure);
    if (!failure.empty() || cards != interface + "\n")
        return fail(vm, out, "under systemd the card with an address is '" + cards + "', not " + interface + failure);
    if (!write_file(out + "/systemd-interface", interface + "\n"))
        return fail(vm, out, "cannot write " + out + "/systemd-interface");

    // How the daemons answer once systemd has started them all (the wait
    // ends when its start-up job queue is empty, whatever the state).
    std::string probes = "systemctl is-system-running --wait >/dev/null 2>&1";
    for (const disk_service &service : DISK_SERVICES) probes += "; " + disk_service_probe(service.process);
    std::string answers = guest(vm, probes, failure, VM_BOOT_SECONDS);
    if (!failure.empty()) return fail(vm, out, "the daemons' probes failed under systemd: " + failure);
    if (!write_file(out + "/systemd-services", answers))
        return fail(vm, out, "cannot write " + out + "/systemd-services");
    printf("disk-convert: under systemd the daemons answered:\n%s", answers.c_str());

    // The packages in, as a user copies them, and dpkg -i.
    std::string installed =
        guest(vm,
              "mkdir -p /root/velmora && mount -o ro LABEL=velmora-debs /mnt && cp /mnt/*.deb /root/velmora/"
              " && umount /mnt && dpkg -i /root/velmora/*.deb; echo dpkg-status=$?",
              failure, 300);
    if (!failure.empty() || installed.find("dpkg-status=0\n") == std::string::npos)
        return fail(vm, out, "dpkg -i of velmora's packages failed:\n" + installed + failure);
    printf("disk-convert: dpkg -i under systemd said:\n%s", installed.c_str());

    // The reboot, with the command the machine now has, which asks the
    // running init over its request channel.
    size_t from = vm.console().size();
    if (!(failure = vm.type("reboot\n")).empty()) return fail(vm, out, failure);
    failure = vm.wait_for("INIT: version", VM_BOOT_SECONDS, from);
    if (!failure.empty()) return fail(vm, out, "velmora did not start after `reboot`: " + failure);
    size_t second = vm.console().find("INIT: version", from);
    failure = disk_log_in(vm, "root", "root", second);
    if (!failure.empty()) return fail(vm, out, "no root login under velmora: " + failure);
    // The init scripts' runs end before the checks: their lines on the
    // console would mix with a command's output.
    guest(vm,
          "for i in $(seq " + std::to_string(VM_BOOT_SECONDS * 5) +
              "); do " + DISK_RC_RUNNING + " || break; sleep 0.2; done",
          failure, VM_BOOT_SECONDS + VM_STEP_SECONDS);
    // Runs that do not end are the disk tests' to report (they wait for
    // the same); the conversion itself is done. What they hold is kept.
    if (!failure.empty()) {
        std::string ignored, processes = guest(vm,
                                               "ps -e -o pid,ppid,etime,args | grep -v ' \\[.*\\]$';"
                                               " for p in $(pgrep -x velmora-rc); do echo \"== $p\"; cat /proc/$p/wchan;"
                                               " echo; ls -l /proc/$p/fd; done",
                                               ignored);
        printf("disk-convert: the init scripts' runs did not end under velmora: %s\n%s", failure.c_str(),
               processes.c_str());
        fflush(stdout);
    }
    std::string level = guest(vm, "runlevel", failure);
    if (!failure.empty() || level != "N 2\n") return fail(vm, out, "runlevel under velmora says " + level + failure);

    if (!(failure = vm.type("poweroff\n")).empty()) return fail(vm, out, failure);
    failure = vm.wait_for_end(VM_BOOT_SECONDS);
    if (!failure.empty()) return fail(vm, out, "poweroff did not end the machine: " + failure);
    write_file(out + "/console.log", vm.console());
    for (const auto &[copy, name] : {std::pair{vm.disk_copy, "disk.img"}, {vm.more_copies.at(0), "data.img"}}) {
        std::string command = "cp --sparse=always '" + copy + "' '" + out + "/" + name + ".tmp' && mv '" + out +
                              "/" + name + ".tmp' '" + out + "/" + name + "'";
        if (system(command.c_str()) != 0) return fail(vm, out, "cannot keep " + copy);
    }
    printf("disk-convert: converted in %.0f s (console in %s/console.log)\n", vm.seconds(), out.c_str());
    return 0;
}
