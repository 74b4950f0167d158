// velmora as pid 1 against its floors: each scenario boots velmora and the
// floor program in sandboxes of their own, runs them interleaved in the same
// run, and prints one table of medians (with p99 or min-max) and ratios.
// The children of both sides are the same bench_stamp program, which stamps
// CLOCK_MONOTONIC into a log first thing; every figure comes from those
// stamps (or, for the orphan storm, from the same prober on both sides), never from the
// driver's own polling.
//
// Usage: bench_pid1 [--quick] [--cpus PID1,DRIVER] [--init BINARY]
//                   [--against BINARY] [--loader-csv FILE]
//                   [--idle-seconds S] [--only NAME[,NAME...]]
// --against BINARY measures another velmora build beside --init's in the
// same rounds (the orphan storm and the footprint), e.g. the build before a
// change.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/pid1_harness.h"
#include "tests/support/request_bytes.h"
#include "tests/sandbox/sandbox.h"

using namespace bench_pid1;

namespace {

// ---- respawn latency -------------------------------------------------------

void open_gate(const std::string &fifo) {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
        char byte = 1;
        if (write(fd, &byte, 1) != 1) {
        }
        close(fd);
    }
}

// Lets entry `tag` exit through its gate and waits for its successor;
// adds exit-to-exec of the successor to `s`.
bool respawn_once(sandbox &box, log_tail &log, const std::string &tag, stats &s) {
    open_gate(box.outside("/tmp/g_" + tag));
    stamp end, start;
    if (!log.wait_for(tag, 'E', &end) || !log.wait_for(tag, 'S', &start)) return false;
    s.add((double)(start.ns - end.ns));
    return true;
}

// `plus` makes the commands "+..." entries, which write no accounting records.
std::string gated_entries(int count, const std::string &prefix, bool plus = false) {
    std::string t;
    for (int i = 0; i < count; i++) {
        std::string id = prefix + std::to_string(i);
        t += id + ":3:respawn:" + (plus ? "+" : "") + "/sbin/bench_stamp /tmp/log " + id + " gate /tmp/g_" + id + "\n";
    }
    return t;
}

void make_gates(sandbox &box, int count, const std::string &prefix) {
    for (int i = 0; i < count; i++) mkfifo(box.outside("/tmp/g_" + prefix + std::to_string(i)).c_str(), 0666);
}

// Respawns round-robin over `entries` gated entries, at most 8 per entry
// inside one rate window; past that a hang-up re-read resets the windows.
// `count` holds the respawns per entry in the current windows; `next` the
// entry to go next, both carried from one call to the next.
bool respawn_round_robin(side &v, log_tail &log, std::vector<int> &count, int &next, int total, stats &s,
                         side *floor_side, log_tail *floor_log, stats *fs) {
    int entries = (int)count.size();
    for (int k = 0; k < total; k++) {
        int i = next;
        next = (next + 1) % entries;
        if (count[i] == 8) {
            v.box.signal(SIGHUP);
            usleep(300000);
            std::fill(count.begin(), count.end(), 0);
        }
        count[i]++;
        if (!respawn_once(v.box, log, "r" + std::to_string(i), s)) return false;
        if (floor_side && !respawn_once(floor_side->box, *floor_log, "f", *fs)) return false;
    }
    return true;
}

void bench_respawn_kind(bool plus) {
    const int entries = 125, total = quick ? 200 : 1000;
    side v, f;
    std::string tab = "id:3:initdefault:\n" + gated_entries(entries, "r", plus);
    if (!v.start(tab, VELMORA, [&](sandbox &b) { make_gates(b, entries, "r"); })) return skip_row("respawn", "no sandbox");
    if (!f.start("", floor_program({"spawn-wait", "0", "/sbin/bench_stamp", "/tmp/log", "f", "gate", "/tmp/g_f"}),
                 [](sandbox &b) { mkfifo(b.outside("/tmp/g_f").c_str(), 0666); }))
        return skip_row("respawn", "no sandbox");
    log_tail vl{v.box.outside("/tmp/log")}, fl{f.box.outside("/tmp/log")};
    if (!vl.wait_count('S', entries) || !fl.wait_count('S', 1)) return skip_row("respawn", "boot did not settle");
    stats vs, fs;
    std::vector<int> count(entries, 0);
    int next = 0;
    if (!respawn_round_robin(v, vl, count, next, total, vs, &f, &fl, &fs))
        fprintf(stderr, "respawn: a successor did not come\n");
    bool no_stall = vs.n() > 0 && vs.max() < 1e9;
    if (!plus) {
        add_ratio_row("Respawn latency (" + std::to_string(total) + " respawns)", vs, fs, SPREAD_P99_MAX, 1.5,
                      "max < 1 s", no_stall);
        return;
    }
    // Not a goal: the same run without the utmp and wtmp records, to show
    // what the accounting costs.
    double r = fs.median() > 0 ? vs.median() / fs.median() : 0;
    table.push_back({"  same, \"+\" entries (no accounting records)", figure(vs, SPREAD_P99_MAX),
                     figure(fs, SPREAD_P99_MAX), ratio_text(r), "(diagnostic)", "-"});
}

void bench_respawn() {
    bench_respawn_kind(false);
    bench_respawn_kind(true);
}

// ---- boot ---------------------------------------------------------------------

// From the exec of pid 1 to the last of `n` held children's start.
bool boot_once(bool velmora, int n, stats &s) {
    side b;
    std::string tab = "id:3:initdefault:\n";
    for (int i = 0; i < n; i++) {
        std::string id = "h" + std::to_string(i);
        tab += id + ":3:respawn:/sbin/bench_stamp /tmp/log " + id + " hold\n";
    }
    std::vector<std::string> prog =
        velmora ? VELMORA
                : floor_program({"spawn-all", std::to_string(n), "/sbin/bench_stamp", "/tmp/log", "@", "hold"});
    if (!b.start(tab, prog)) return false;
    log_tail log{b.box.outside("/tmp/log")};
    if (!log.wait_count('S', n, 120)) return false;
    log_tail boot{b.box.outside("/tmp/boot.log")};
    boot.fresh();
    if (boot.seen.empty()) return false;
    long long last = 0;
    for (const stamp &st : log.seen) last = std::max(last, st.ns);
    s.add((double)(last - boot.seen[0].ns));
    b.box.shutdown();
    return true;
}

void bench_boot() {
    for (int n : {10, 100, 1000}) {
        int reps = n == 1000 ? (quick ? 3 : 7) : (quick ? 5 : 15);
        stats vs, fs;
        for (int r = 0; r < reps; r++) {
            if (!boot_once(true, n, vs)) fprintf(stderr, "boot: velmora N=%d did not settle\n", n);
            if (!boot_once(false, n, fs)) fprintf(stderr, "boot: floor N=%d did not settle\n", n);
        }
        if (n == 100)
            add_ratio_row("Boot, N=100 respawn", vs, fs, SPREAD_MIN_MAX, 1.3);
        else {
            double r = fs.median() > 0 ? vs.median() / fs.median() : 0;
            table.push_back({"Boot, N=" + std::to_string(n) + " respawn", figure(vs, SPREAD_MIN_MAX),
                             figure(fs, SPREAD_MIN_MAX), ratio_text(r), "(shown)", "-"});
        }
    }
}

// ---- waiting chain -----------------------------------------------------------

bool chain_once(bool velmora, int n, stats &s) {
    side b;
    std::string tab = "id:3:initdefault:\n";
    for (int i = 0; i < n; i++) {
        std::string id = "s" + std::to_string(i);
        tab += id + "::sysinit:/sbin/bench_stamp /tmp/log " + id + " exit\n";
    }
    std::vector<std::string> prog =
        velmora ? VELMORA
                : floor_program({"spawn-wait", std::to_string(n), "/sbin/bench_stamp", "/tmp/log", "@", "exit"});
    if (!b.start(tab, prog)) return false;
    log_tail log{b.box.outside("/tmp/log")};
    if (!log.wait_count('S', n, 120)) return false;
    long long first = log.seen.front().ns, last = log.seen.front().ns;
    for (const stamp &st : log.seen) {
        first = std::min(first, st.ns);
        last = std::max(last, st.ns);
    }
    s.add((double)(last - first));
    b.box.shutdown();
    return true;
}

void bench_chain() {
    const int n = 100, reps = quick ? 5 : 15;
    stats vs, fs;
    for (int r = 0; r < reps; r++) {
        if (!chain_once(true, n, vs)) fprintf(stderr, "chain: velmora did not finish\n");
        if (!chain_once(false, n, fs)) fprintf(stderr, "chain: floor did not finish\n");
    }
    add_ratio_row("Waiting chain, 100 sysinit (first to last start)", vs, fs, SPREAD_MIN_MAX, 1.3);
}

// ---- level change --------------------------------------------------------------

bool wait_path(const std::string &path, int seconds = 20) {
    return sandbox::wait_for([&] { return access(path.c_str(), F_OK) == 0; }, seconds);
}

void bench_level() {
    const int reps = quick ? 20 : 100;
    side v, f;
    std::string tab =
        "id:2:initdefault:\n"
        "k:23:respawn:/sbin/bench_stamp /tmp/keep k hold\n"
        "n:3:once:/sbin/bench_stamp /tmp/log n exit\n";
    if (!v.start(tab, VELMORA)) return skip_row("level", "no sandbox");
    if (!f.start("", floor_program({"fifo-spawn", "/dev/initctl", "/sbin/bench_stamp", "/tmp/log", "n", "exit"})))
        return skip_row("level", "no sandbox");
    log_tail keep{v.box.outside("/tmp/keep")};
    if (!keep.wait_count('S', 1) || !wait_path(v.box.initctl_path()) || !wait_path(f.box.initctl_path()))
        return skip_row("level", "channel did not open");
    usleep(200000);
    int vfd = open(v.box.initctl_path().c_str(), O_WRONLY);
    int ffd = open(f.box.initctl_path().c_str(), O_WRONLY);
    log_tail vl{v.box.outside("/tmp/log")}, fl{f.box.outside("/tmp/log")};
    std::string to3 = test_requests::request_bytes(1, '3', 5);
    std::string to2 = test_requests::request_bytes(1, '2', 5);
    stats vs, fs;
    for (int r = 0; r < reps; r++) {
        stamp got;
        long long t = now_ns();
        if (write(vfd, to3.data(), to3.size()) != (ssize_t)to3.size() || !vl.wait_for("n", 'S', &got)) break;
        vs.add((double)(got.ns - t));
        t = now_ns();
        if (write(ffd, to3.data(), to3.size()) != (ssize_t)to3.size() || !fl.wait_for("n", 'S', &got)) break;
        fs.add((double)(got.ns - t));
        // Back to 2 once the once-entry has ended, so nothing needs stopping.
        usleep(30000);
        if (write(vfd, to2.data(), to2.size()) != (ssize_t)to2.size()) break;
        usleep(50000);
    }
    close(vfd);
    close(ffd);
    add_ratio_row("Level change 2->3, write to first start", vs, fs, SPREAD_P99_MAX, 2.0);
}

// ---- orphan storm --------------------------------------------------------------

// Both sides go through the same prober (bench_floor orphans): velmora's
// pid 1 reaping 10,000 orphans, and a plain parent's waitpid loop reaping
// 10,000 children, in the same sandbox, interleaved, each timed from the
// prober's close of the gate to its read of a children list with none of
// them left, and to its first read with one of them gone. The floor's
// parent is in a session of its own and its children in the prober's, as
// pid 1 and its orphans are; the same parent in its children's session
// (the earlier set-up) runs in the same rounds for comparison. With
// --against, the other build runs as pid 1 of a second sandbox in the same
// rounds.
void bench_orphans() {
    const int count = 10000, reps = quick ? 3 : 9;
    const std::string tab = "id:3:initdefault:\nk:3:respawn:/sbin/bench_stamp /tmp/keep k hold\n";
    side v, b;
    if (!v.start(tab, VELMORA)) return skip_row("orphans", "no sandbox");
    bool against = !against_binary.empty();
    if (against && !b.start(tab, VELMORA, nullptr, against_binary)) return skip_row("orphans", "no sandbox");
    log_tail keep{v.box.outside("/tmp/keep")}, keep_b{b.box.outside("/tmp/keep")};
    keep.wait_count('S', 1);
    if (against) keep_b.wait_count('S', 1);
    usleep(200000);
    std::string prober = std::to_string(driver_cpu);
    std::string reaper = std::to_string(pid1_cpus.empty() ? -1 : pid1_cpus.front());
    stats vs, fs, bs, ss, vfirst, ffirst, bfirst, sfirst;
    auto once = [&](side &where, const char *who, stats &s, stats &first) {
        sandbox_result o =
            where.box.run({"/sbin/bench_floor", "orphans", std::to_string(count), prober, reaper, who}, 120);
        double took = 0, gone = 0;
        if (o.status == 0 && sscanf(o.out.c_str(), "%lf %lf", &took, &gone) == 2) {
            s.add(took);
            first.add(gone);
        } else {
            fprintf(stderr, "orphans (%s): %s\n", who, o.err.c_str());
        }
    };
    for (int r = 0; r < reps; r++) {
        // Rotate which side goes first, so none always follows another's
        // clean-up.
        std::vector<std::function<void()>> runs = {[&] { once(v, "pid1", vs, vfirst); },
                                                   [&] { once(v, "parent", fs, ffirst); },
                                                   [&] { once(v, "parent-shared", ss, sfirst); }};
        if (against) runs.push_back([&] { once(b, "pid1", bs, bfirst); });
        for (size_t i = 0; i < runs.size(); i++) runs[(r + i) % runs.size()]();
    }
    auto shown = [](const std::string &name, const stats &x, const stats &f) {
        table.push_back({name, figure(x, SPREAD_MIN_MAX), figure(f, SPREAD_MIN_MAX),
                         ratio_text(f.median() > 0 ? x.median() / f.median() : 0), "(shown)", "-"});
    };
    add_ratio_row("Orphan storm, 10,000 orphans to no zombie", vs, fs, SPREAD_MIN_MAX, 1.1);
    if (against) add_ratio_row("  same, the --against build", bs, fs, SPREAD_MIN_MAX, 1.1);
    shown("  first of them reaped", vfirst, ffirst);
    if (against) shown("  first reaped, the --against build", bfirst, ffirst);
    shown("  velmora against the floor in its children's session", vs, ss);
    if (against) shown("  the --against build against that floor", bs, ss);
    shown("  first reaped, against that floor", vfirst, sfirst);
}

// ---- memory -------------------------------------------------------------------

struct memory {
    long rss = -1, anon = -1, pss = -1, pss_anon = -1;
};

long field_kb(const std::string &text, const std::string &name) {
    size_t at = text.find(name + ":");
    if (at == std::string::npos) return -1;
    return atol(text.c_str() + at + name.size() + 1);
}

memory read_memory(pid_t pid) {
    memory m;
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    std::string rollup = slurp("/proc/" + std::to_string(pid) + "/smaps_rollup");
    m.rss = field_kb(status, "VmRSS");
    m.anon = field_kb(status, "RssAnon");
    m.pss = field_kb(rollup, "Pss");
    m.pss_anon = field_kb(rollup, "Pss_Anon");
    return m;
}

std::string memory_text(const memory &m) {
    char b[128];
    snprintf(b, sizeof b, "VmRSS %ld kB, RssAnon %ld kB, Pss_Anon %ld kB, Pss %ld kB", m.rss, m.anon, m.pss_anon,
             m.pss);
    return b;
}

// pid 1's mappings with what each holds resident, from /proc/PID/smaps:
// one line per mapping, its range, permissions and name, then Rss,
// Anonymous and Private_Dirty in kB.
std::string mapping_text(pid_t pid) {
    std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps"));
    std::string line, out, head;
    long rss = 0, anon = 0, dirty = 0;
    auto flush = [&] {
        if (head.empty()) return;
        char b[64];
        snprintf(b, sizeof b, "  Rss %4ld  Anon %4ld  Private_Dirty %4ld  ", rss, anon, dirty);
        out += b + head + "\n";
    };
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        bool field = colon != std::string::npos && colon < line.find(' ') && line.find('-') > colon;
        if (!field) {
            flush();
            head = line;
            rss = anon = dirty = 0;
        } else if (line.rfind("Rss:", 0) == 0) {
            rss = atol(line.c_str() + 4);
        } else if (line.rfind("Anonymous:", 0) == 0) {
            anon = atol(line.c_str() + 10);
        } else if (line.rfind("Private_Dirty:", 0) == 0) {
            dirty = atol(line.c_str() + 14);
        }
    }
    flush();
    return out;
}

// Which pages of each mapping of the binary are resident, from
// /proc/PID/pagemap (bit 63: present): one line per mapping, one character
// per 64-kB window of the file (the kernel maps file pages in such windows
// around a fault): '.' for a window with no resident page, '*' for all 16
// pages, else their number in hexadecimal; the line starts with the
// mapping's range and file offset, to be matched against a link map.
std::string resident_windows(pid_t pid, const std::string &binary_name) {
    std::istringstream maps(slurp("/proc/" + std::to_string(pid) + "/maps"));
    int pagemap = open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap < 0) return "  (no pagemap)\n";
    std::string line, out;
    const unsigned long page = 4096, window = 65536;
    while (std::getline(maps, line)) {
        if (line.find(binary_name) == std::string::npos) continue;
        unsigned long start = 0, end = 0, offset = 0;
        char perms[8] = "";
        if (sscanf(line.c_str(), "%lx-%lx %7s %lx", &start, &end, perms, &offset) != 4) continue;
        std::string marks;
        for (unsigned long w = start & ~(window - 1); w < end; w += window) {
            int present = 0;
            for (unsigned long a = std::max(w, start); a < std::min(w + window, end); a += page) {
                unsigned long long entry = 0;
                if (pread(pagemap, &entry, sizeof entry, (off_t)(a / page * sizeof entry)) == sizeof entry &&
                    (entry >> 63))
                    present++;
            }
            marks += present == 0 ? '.' : present == 16 ? '*' : "0123456789abcdef"[present];
        }
        char b[96];
        snprintf(b, sizeof b, "  %s %08lx-%08lx off %06lx: ", perms, start, end, offset);
        out += b + marks + "\n";
    }
    close(pagemap);
    return out;
}

// pid 1 after boot with a 10-line table, its mappings on standard error;
// with --against the other build beside it. Quick: no respawns.
void bench_footprint() {
    const int entries = 9;
    std::string tab = "id:3:initdefault:\n" + gated_entries(entries, "r");
    std::vector<std::pair<std::string, std::string>> builds = {{"velmora", init_binary}};
    if (!against_binary.empty()) builds.push_back({"the --against build", against_binary});
    for (const auto &build : builds) {
        side v;
        if (!v.start(tab, VELMORA, [&](sandbox &b) { make_gates(b, entries, "r"); }, build.second))
            return skip_row("footprint", "no sandbox");
        log_tail vl{v.box.outside("/tmp/log")};
        if (!vl.wait_count('S', entries, 120)) return skip_row("footprint", "boot did not settle");
        usleep(300000);
        memory m = read_memory(v.box.init_pid());
        fprintf(stderr, "  %s, 10 lines, after boot: %s\n%s", build.first.c_str(), memory_text(m).c_str(),
                mapping_text(v.box.init_pid()).c_str());
        fprintf(stderr, "%s", resident_windows(v.box.init_pid(), "/sbin/velmora").c_str());
        bool met = m.pss_anon >= 0 && m.pss_anon <= 48 && m.rss <= 700;
        table.push_back({"Footprint, 10 lines, after boot (" + build.first + ")", memory_text(m), "-", "-",
                         "Pss_Anon <= 48 kB, VmRSS <= 700 kB", met ? "met" : "NOT met"});
    }
}

void bench_memory() {
    const int respawns = quick ? 200 : 1000;
    for (int lines : {10, 100, 1000}) {
        int entries = lines - 1;
        side v, f;
        std::string tab = "id:3:initdefault:\n" + gated_entries(entries, "r");
        if (!v.start(tab, VELMORA, [&](sandbox &b) { make_gates(b, entries, "r"); }))
            return skip_row("memory", "no sandbox");
        if (!f.start("", floor_program({"spawn-all", std::to_string(entries), "/sbin/bench_stamp", "/tmp/log", "@",
                                        "hold"})))
            return skip_row("memory", "no sandbox");
        log_tail vl{v.box.outside("/tmp/log")}, fl{f.box.outside("/tmp/log")};
        if (!vl.wait_count('S', entries, 120) || !fl.wait_count('S', entries, 120))
            return skip_row("memory", "boot did not settle");
        usleep(300000);
        memory vb = read_memory(v.box.init_pid()), fb = read_memory(f.box.init_pid());
        stats unused;
        std::vector<int> count(entries, 0);
        int next = 0;
        // Growth is judged from a point after the first tenth and after the
        // first re-read, once every path of a respawn has run once.
        int warm = 8 * entries + 1 < respawns ? 8 * entries + 1 : respawns / 10;
        bool done = respawn_round_robin(v, vl, count, next, warm, unused, nullptr, nullptr, nullptr);
        usleep(300000);
        memory vw = read_memory(v.box.init_pid());
        done = done && respawn_round_robin(v, vl, count, next, respawns - warm, unused, nullptr, nullptr, nullptr);
        usleep(300000);
        memory va = read_memory(v.box.init_pid());
        long grown_rss = va.rss - vw.rss, grown_anon = va.anon - vw.anon;
        char growth[96];
        snprintf(growth, sizeof growth, "; %+ld kB VmRSS, %+ld kB RssAnon since respawn %d", grown_rss, grown_anon,
                 warm);
        std::string n = std::to_string(lines);
        bool goal_applies = lines == 100;
        bool no_growth = grown_rss <= 0 && grown_anon <= 0 && done;
        bool met = va.anon <= 96 && vb.anon <= 96 && va.rss <= 1229 && vb.rss <= 1229 && no_growth;
        table.push_back({"Memory, " + n + " lines, after boot", memory_text(vb), memory_text(fb), "-",
                         goal_applies ? "RssAnon <= 96 kB, VmRSS <= 1.2 MB" : "(shown)",
                         goal_applies ? (vb.anon <= 96 && vb.rss <= 1229 ? "met" : "NOT met") : "-"});
        table.push_back({"Memory, " + n + " lines, after " + std::to_string(respawns) + " respawns",
                         memory_text(va) + growth + (done ? "" : " (respawns incomplete)"), "-", "-",
                         goal_applies ? "as above, no growth" : "no growth",
                         goal_applies ? (met ? "met" : "NOT met")
                                      : (no_growth ? "met" : "NOT met")});
        fprintf(stderr, "  memory %d lines: %s -> %s (floor %s)\n", lines, memory_text(vb).c_str(),
                memory_text(va).c_str(), memory_text(fb).c_str());
    }
}

// ---- idle ------------------------------------------------------------------------

struct activity {
    long long cpu_ns = 0;
    long switches = 0;
};

activity read_activity(pid_t pid) {
    activity a;
    std::string sched = slurp("/proc/" + std::to_string(pid) + "/schedstat");
    a.cpu_ns = atoll(sched.c_str());
    std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
    a.switches = field_kb(status, "voluntary_ctxt_switches") + field_kb(status, "nonvoluntary_ctxt_switches");
    return a;
}

void bench_idle() {
    int seconds = quick ? std::min(idle_seconds, 20) : idle_seconds;
    side v, f;
    if (!v.start("id:3:initdefault:\nk:3:respawn:/sbin/bench_stamp /tmp/keep k hold\n", VELMORA))
        return skip_row("idle", "no sandbox");
    if (!f.start("", floor_program({"fifo-spawn", "/dev/initctl", "/sbin/bench_stamp", "/tmp/log", "n", "exit"})))
        return skip_row("idle", "no sandbox");
    log_tail keep{v.box.outside("/tmp/keep")};
    keep.wait_count('S', 1);
    sleep(2);
    activity v0 = read_activity(v.box.init_pid()), f0 = read_activity(f.box.init_pid());
    sleep(seconds);
    activity v1 = read_activity(v.box.init_pid()), f1 = read_activity(f.box.init_pid());
    long vw = v1.switches - v0.switches, fw = f1.switches - f0.switches;
    char vt[96], ft[96];
    snprintf(vt, sizeof vt, "%ld wake-ups, %.1f us CPU", vw, (v1.cpu_ns - v0.cpu_ns) / 1e3);
    snprintf(ft, sizeof ft, "%ld wake-ups, %.1f us CPU", fw, (f1.cpu_ns - f0.cpu_ns) / 1e3);
    long expected = seconds / 5;
    table.push_back({"Idle " + std::to_string(seconds) + " s (pid 1 wake-ups, CPU)", vt, ft,
                     ratio_text(fw > 0 ? (double)vw / fw : 0), "only the 5-s wait: " + std::to_string(expected),
                     vw <= expected + 1 ? "met" : "NOT met"});
}

// ---- table re-read (from bench_table_load's CSV) ---------------------------------

void loader_rows() {
    if (loader_csv.empty()) return;
    std::ifstream in(loader_csv);
    std::string line;
    std::map<std::string, std::map<int, double>> t;   // name -> lines -> ns
    while (std::getline(in, line)) {
        if (line.rfind("\"BM_", 0) != 0) continue;
        size_t q = line.find('"', 1);
        std::string name = line.substr(1, q - 1);
        std::vector<std::string> cols;
        std::stringstream s(line.substr(q + 2));
        std::string c;
        while (std::getline(s, c, ',')) cols.push_back(c);
        if (cols.size() < 4) continue;
        // iterations, real_time, cpu_time, time_unit
        double value = atof(cols[1].c_str());
        std::string unit = cols[3];
        double scale = unit == "ns" ? 1 : unit == "us" ? 1e3 : unit == "ms" ? 1e6 : 1e9;
        size_t slash = name.find('/');
        if (slash == std::string::npos) continue;
        std::string base = name.substr(0, slash);
        int lines = atoi(name.c_str() + slash + 1);
        if (name.find("median") == std::string::npos && name.find("_mean") == std::string::npos &&
            name.find("stddev") == std::string::npos && name.find("cv") == std::string::npos)
            if (!t[base].count(lines)) t[base][lines] = value * scale;
        if (name.find("_median") != std::string::npos) t[base][lines] = value * scale;
    }
    auto &load = t["BM_load_table"];
    auto &split = t["BM_read_split"];
    for (int n : {10, 1000, 10000, 100000}) {
        if (!load.count(n) || !split.count(n)) continue;
        double r = load[n] / split[n];
        std::string goal = "<= 2.00x";
        bool met = r <= 2.0;
        if (n == 100000 && load.count(10000)) {
            double growth = load[100000] / load[10000];
            char g[64];
            snprintf(g, sizeof g, ", t(100k)/t(10k) = %.1f <= 12", growth);
            goal += g;
            met = met && growth <= 12;
        }
        table.push_back({"Table re-read (SIGHUP load), " + std::to_string(n) + " lines", time_text(load[n]),
                         time_text(split[n]) + " read+split", ratio_text(r), goal, met ? "met" : "NOT met"});
    }
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--cpus" && i + 1 < argc && parse_cpus(argv[i + 1]))
            i++;
        else if (a == "--init" && i + 1 < argc)
            init_binary = argv[++i];
        else if (a == "--against" && i + 1 < argc)
            against_binary = argv[++i];
        else if (a == "--loader-csv" && i + 1 < argc)
            loader_csv = argv[++i];
        else if (a == "--idle-seconds" && i + 1 < argc)
            idle_seconds = atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc) {
            std::stringstream s(argv[++i]);
            std::string w;
            while (std::getline(s, w, ',')) only.push_back(w);
        } else {
            fprintf(stderr, "usage: %s [--quick] [--cpus PID1[-LAST],DRIVER] [--init BINARY] [--against BINARY] [--loader-csv FILE] [--idle-seconds S] "
                            "[--only respawn,boot,chain,level,orphans,memory,footprint,idle]\n", argv[0]);
            return 2;
        }
    }
    std::string why = sandbox::unavailable();
    if (!why.empty()) {
        fprintf(stderr, "no sandbox here: %s\n", why.c_str());
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    pin(driver_cpu);
    const std::pair<const char *, void (*)()> scenarios[] = {
        {"respawn", bench_respawn}, {"boot", bench_boot},     {"chain", bench_chain}, {"level", bench_level},
        {"orphans", bench_orphans}, {"memory", bench_memory}, {"footprint", bench_footprint},
        {"idle", bench_idle},
    };
    for (const auto &s : scenarios)
        if (wanted(s.first)) {
            fprintf(stderr, "%s...\n", s.first);
            s.second();
        }
    loader_rows();
    print_table();
    return 0;
}
