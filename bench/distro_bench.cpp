// The converted Debian 12 server on velmora against the same disks on
// systemd (the kernel told init=/lib/systemd/systemd, which the conversion
// keeps): the same kernel, memory, processors and services, runs
// interleaved, the order swapped every round. Measured per run, from the
// host:
//   - QEMU's start to the serial console's login prompt;
//   - the kernel's hand-over to pid 1 ("Run PROGRAM as init process") to
//     that prompt;
//   - QEMU's start to the first SSH answer (OpenSSH's version line) and
//     to nginx's first HTTP answer on their forwards, each polled from the
//     start;
//   - pid 1's VmRSS and RssAnon, and the whole system's use
//     (MemTotal - MemAvailable), read over SSH right after the prompt;
//   - `poweroff` (sent over SSH) to QEMU's end.
// The console is polled every 50 ms; a new attempt on each forward starts
// every 250 ms whether or not the earlier ones have ended, which bounds the
// error of each time. After the last velmora run, `velmora boot`
// says where its boot time went.
//
//   disk_bench [RUNS]     (default 7; needs build/disk/converted)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/disk_http.h"
#include "tests/support/disk_services.h"
#include "tests/support/host_files.h"
#include "tests/qemu/machine.h"

#ifndef VELMORA_DISK_IMAGE_DIR
#error "VELMORA_DISK_IMAGE_DIR names the folder that tools/disk-image fills"
#endif

namespace {

constexpr int MEMORY_MB = DISK_MEMORY_MB;
constexpr int PROCESSORS = 1;
// systemd's program, kept by the conversion where its package put it.
constexpr const char *SYSTEMD_INIT = "init=/lib/systemd/systemd";

std::string disk_dir() {
    const char *from_env = getenv("DISK_IMAGE_DIR");
    return from_env && *from_env ? from_env : VELMORA_DISK_IMAGE_DIR;
}

struct run_figures {
    double to_prompt = 0, handover_to_prompt = 0, to_ssh = 0, to_http = 0, poweroff = 0;
    double pid1_rss_kb = 0, pid1_anon_kb = 0, system_used_kb = 0;
};

// The number after "NAME:" in /proc-style text, or -1.
double field_kb(const std::string &text, const std::string &name) {
    size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) return -1;
    return atof(text.c_str() + at + name.size() + 2);
}

std::string ssh(int port, const std::string &command) {
    return run_reader("timeout 30 dbclient -y -y -i '" + disk_dir() + "/ssh-key' -p " + std::to_string(port) +
                      " root@127.0.0.1 '" + command + "' </dev/null 2>/dev/null");
}

// Starts an attempt of `answered` every 250 ms, each in a thread of its
// own, until one says yes or `limit` seconds of the machine have passed: an
// attempt that hangs (a connection the guest does not answer yet, a server
// that accepts before it replies) delays no later one, so that the figure is
// the server's and not the probe's wait. The machine's seconds at the
// earliest yes, else -1.
template <typename probe>
double first_answer(vm_machine &vm, probe answered, int limit) {
    struct attempt {
        std::thread thread;
        std::atomic<bool> ended{false};
    };
    std::atomic<double> first{-1};
    std::vector<std::unique_ptr<attempt>> attempts;
    while (first.load() < 0 && vm.seconds() < limit) {
        auto one = std::make_unique<attempt>();
        attempt *self = one.get();
        one->thread = std::thread([&vm, &answered, &first, self] {
            if (answered()) {
                double at = vm.seconds(), seen = first.load();
                while ((seen < 0 || at < seen) && !first.compare_exchange_weak(seen, at)) {
                }
            }
            self->ended = true;
        });
        attempts.push_back(std::move(one));
        // Ended attempts are joined as they go, so that their stacks do not
        // pile up over a long boot.
        for (auto it = attempts.begin(); it != attempts.end();)
            if ((*it)->ended) {
                (*it)->thread.join();
                it = attempts.erase(it);
            } else {
                ++it;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (auto &one : attempts) one->thread.join();
    return first.load();
}

// One boot of the converted disks under `flavour` to the prompt and down
// again; "" or why it failed. `boot_report` gets `velmora boot` on velmora.
std::string one_run(const std::string &flavour, run_figures &figures, std::string &boot_report) {
    vm_machine vm;
    vm_disk options;
    options.image = disk_dir() + "/converted/disk.img";
    options.more_images = {disk_dir() + "/converted/data.img"};
    options.ssh_port = vm_free_port();
    do options.http_port = vm_free_port();
    while (options.http_port == options.ssh_port);
    options.memory_mb = MEMORY_MB;
    options.processors = PROCESSORS;
    if (flavour == "systemd") options.kernel_words = {SYSTEMD_INIT};
    std::string failure = vm.boot(options);
    if (!failure.empty()) return failure;
    double ssh_at = -1, http_at = -1;
    std::thread ssh_probe([&] {
        ssh_at = first_answer(vm, [&] { return ssh_greeting(options.ssh_port).rfind("SSH-", 0) == 0; },
                              VM_BOOT_SECONDS);
    });
    std::thread http_probe([&] {
        http_at = first_answer(vm, [&] { return http_get(options.http_port).rfind("HTTP/1.1 200", 0) == 0; },
                               VM_BOOT_SECONDS);
    });
    failure = vm.wait_for(std::string("Run ") + (flavour == "systemd" ? SYSTEMD_INIT + 5 : "/sbin/init") +
                              " as init process",
                          VM_BOOT_SECONDS);
    double handover = vm.seconds();
    if (failure.empty()) failure = vm.wait_for(" login: ", VM_BOOT_SECONDS);
    double prompt = vm.seconds();
    // Memory right after the prompt, over the first SSH session that works.
    std::string text;
    for (int tries = 0; failure.empty() && tries < 60; tries++) {
        text = "\n" + ssh(options.ssh_port, "cat /proc/1/status /proc/meminfo");
        if (field_kb(text, "MemAvailable") > 0) break;
        sleep(1);
    }
    ssh_probe.join();
    http_probe.join();
    if (!failure.empty()) return failure;
    if (field_kb(text, "MemAvailable") <= 0) return "no memory figures over SSH" + vm.tail();
    if (ssh_at < 0 || http_at < 0)
        return "no SSH answer (" + std::to_string(ssh_at) + ") or no HTTP answer (" + std::to_string(http_at) + ")";
    figures.to_prompt = prompt;
    figures.handover_to_prompt = prompt - handover;
    figures.to_ssh = ssh_at;
    figures.to_http = http_at;
    figures.pid1_rss_kb = field_kb(text, "VmRSS");
    figures.pid1_anon_kb = field_kb(text, "RssAnon");
    figures.system_used_kb = field_kb(text, "MemTotal") - field_kb(text, "MemAvailable");
    if (flavour == "velmora")
        boot_report = ssh(options.ssh_port, "for i in $(seq 300); do " + std::string(DISK_RC_RUNNING) +
                                                " || break; sleep 0.2; done; velmora boot");

    double asked = vm.seconds();
    // The SSH session may not outlive the command: it is not waited for.
    std::string command = "timeout 30 dbclient -y -y -i '" + disk_dir() + "/ssh-key' -p " +
                          std::to_string(options.ssh_port) + " root@127.0.0.1 poweroff </dev/null >/dev/null 2>&1 &";
    if (system(command.c_str()) != 0) return "cannot start the power-off command";
    failure = vm.wait_for_end(VM_BOOT_SECONDS);
    if (!failure.empty()) return failure;
    figures.poweroff = vm.seconds() - asked;
    return "";
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string cell(const std::vector<double> &values, const char *unit, double scale, int decimals) {
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[128];
    snprintf(text, sizeof text, "%.*f %s (%.*f-%.*f) n=%zu", decimals, median(values) / scale, unit, decimals,
             *low / scale, decimals, *high / scale, values.size());
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 7;
    if (runs < 1) runs = 1;
    const std::vector<std::string> flavours = {"velmora", "systemd"};
    std::map<std::string, std::vector<run_figures>> results;
    std::string boot_report;
    for (int round = 0; round < runs; round++) {
        for (size_t i = 0; i < flavours.size(); i++) {
            // The order changes every round, so that neither side always
            // runs on a machine that the other has just warmed or loaded.
            const std::string &flavour = flavours[(i + round) % flavours.size()];
            run_figures figures;
            std::string failure = one_run(flavour, figures, boot_report);
            if (!failure.empty()) {
                fprintf(stderr, "disk_bench: %s run %d failed: %s\n", flavour.c_str(), round + 1, failure.c_str());
                return 1;
            }
            fprintf(stderr, "disk_bench: %s run %d: prompt %.2f s (hand-over to prompt %.2f s), SSH %.2f s,"
                            " HTTP %.2f s, pid 1 %.0f kB (anon %.0f kB), system %.0f kB, power-off %.2f s\n",
                    flavour.c_str(), round + 1, figures.to_prompt, figures.handover_to_prompt, figures.to_ssh,
                    figures.to_http, figures.pid1_rss_kb, figures.pid1_anon_kb, figures.system_used_kb,
                    figures.poweroff);
            results[flavour].push_back(figures);
        }
    }

    struct row {
        const char *name;
        double run_figures::*field;
        const char *unit;
        double scale;
        int decimals;
    };
    const row rows[] = {
        {"QEMU start to login prompt", &run_figures::to_prompt, "s", 1, 2},
        {"Kernel hand-over to login prompt", &run_figures::handover_to_prompt, "s", 1, 2},
        {"QEMU start to first SSH answer", &run_figures::to_ssh, "s", 1, 2},
        {"QEMU start to nginx's first HTTP answer", &run_figures::to_http, "s", 1, 2},
        {"pid 1 VmRSS at the prompt", &run_figures::pid1_rss_kb, "kB", 1, 0},
        {"pid 1 RssAnon at the prompt", &run_figures::pid1_anon_kb, "kB", 1, 0},
        {"System memory used at the prompt", &run_figures::system_used_kb, "MB", 1024, 1},
        {"poweroff to QEMU's end", &run_figures::poweroff, "s", 1, 2},
    };
    printf("| Figure | velmora | systemd | velmora / systemd |\n|---|---|---|---|\n");
    for (const row &r : rows) {
        std::vector<double> mine, theirs;
        for (const run_figures &f : results["velmora"]) mine.push_back(f.*r.field);
        for (const run_figures &f : results["systemd"]) theirs.push_back(f.*r.field);
        printf("| %s | %s | %s | %.2fx |\n", r.name, cell(mine, r.unit, r.scale, r.decimals).c_str(),
               cell(theirs, r.unit, r.scale, r.decimals).c_str(), median(mine) / median(theirs));
    }
    printf("\nWhere velmora's boot went (velmora boot, last run):\n\n```\n%s```\n", boot_report.c_str());
    return 0;
}
