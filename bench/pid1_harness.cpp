// The harness of bench_pid1 (see pid1_harness.h).
#include "bench/pid1_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench_pid1 {

// Compares velmora with floor programs run as pid 1 and prints the result. side::start boots a
// sandbox, log_tail reads back the stamps written there, and add_ratio_row turns two sets of
// samples into a row of the shared table, which print_table writes out. The options below are
// plain globals: start reads init_binary and both processor settings at each boot, so they must be
// set first.
bool quick = false;
std::vector<int> pid1_cpus;
int driver_cpu = -1;
std::string init_binary = VELMORA_INIT_BINARY;
std::string against_binary;
int idle_seconds = 60;
std::string loader_csv;
std::vector<std::string> only;

long long now_ns() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

void pause_us(int us) { usleep(us); }

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void pin(const std::vector<int> &cpus) {
    if (cpus.empty()) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void pin(int cpu) {
    if (cpu >= 0) pin(std::vector<int>{cpu});
}

bool parse_cpus(const std::string &text) {
    size_t comma = text.rfind(',');
    if (comma == std::string::npos) return false;
    int first = -1, last = -1;
    std::string set = text.substr(0, comma);
    if (sscanf(set.c_str(), "%d-%d", &first, &last) < 1) return false;
    // A single number leaves last at -1, so "13,12" gives the one processor 13. A reversed range
    // such as "14-13" also shrinks to its first number.
    if (last < first) last = first;
    for (int c = first; c <= last; c++) pid1_cpus.push_back(c);
    driver_cpu = atoi(text.c_str() + comma + 1);
    return true;
}

// ---- figures ---------------------------------------------------------------

double stats::at(double q) const {
    if (v.empty()) return 0;
    // Sorting works on a copy, so v keeps the order in which samples were added.
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    // Adding 0.5 before the cast rounds to the nearest index. With 10 samples the median is 0.5 *
    // 9 + 0.5 = 5, the upper of the two middle values, and p99 is 9.41, cut to 9, the largest.
    size_t i = (size_t)(q * (s.size() - 1) + 0.5);
    return s[std::min(i, s.size() - 1)];
}

double stats::min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
double stats::max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

std::string time_text(double ns) {
    char b[32];
    // The unit is picked before rounding, so 1500 prints as "1.5 us" but 999.6 as "1000 ns".
    if (ns >= 1e9)
        snprintf(b, sizeof b, "%.2f s", ns / 1e9);
    else if (ns >= 1e6)
        snprintf(b, sizeof b, "%.2f ms", ns / 1e6);
    else if (ns >= 1e3)
        snprintf(b, sizeof b, "%.1f us", ns / 1e3);
    else
        snprintf(b, sizeof b, "%.0f ns", ns);
    return b;
}

std::string figure(const stats &s, spread_kind kind) {
    if (s.n() == 0) return "no data";
    std::string t = time_text(s.median());
    if (kind == SPREAD_P99_MAX)
        t += " (p99 " + time_text(s.at(0.99)) + ", max " + time_text(s.max()) + ")";
    else
        t += " (" + time_text(s.min()) + "-" + time_text(s.max()) + ")";
    return t + " n=" + std::to_string(s.n());
}

std::vector<row> table;

std::string ratio_text(double r) {
    char b[32];
    snprintf(b, sizeof b, "%.2fx", r);
    return b;
}

void add_ratio_row(const std::string &name, const stats &v, const stats &f, spread_kind kind, double goal,
                   const std::string &extra_goal, bool extra_met) {
    // A floor without samples has median 0, and the ratio then becomes 0 instead of a division by
    // zero.
    double r = f.median() > 0 ? v.median() / f.median() : 0;
    // Both sample counts are checked because a ratio of 0 would otherwise pass the goal. The
    // unrounded ratio is compared: 1.004 against a goal of 1 shows as "1.00x" and is still not
    // met.
    bool met = v.n() > 0 && f.n() > 0 && r <= goal && extra_met;
    std::string g = "<= " + ratio_text(goal);
    if (!extra_goal.empty()) g += ", " + extra_goal;
    table.push_back({name, figure(v, kind), figure(f, kind), ratio_text(r), g, met ? "met" : "NOT met"});
    fflush(stdout);
    fprintf(stderr, "  %s: %s | %s | %s\n", name.c_str(), table.back().velmora.c_str(), table.back().floor.c_str(),
            table.back().ratio.c_str());
}

void print_table() {
    std::vector<size_t> w(6, 0);
    auto cells = [](const row &r) { return std::vector<std::string>{r.name, r.velmora, r.floor, r.ratio, r.goal, r.verdict}; };
    row head{"Figure", "velmora", "floor", "ratio", "goal", "verdict"};
    for (const row &r : table) {
        auto c = cells(r);
        for (size_t i = 0; i < 6; i++) w[i] = std::max(w[i], c[i].size());
    }
    auto c0 = cells(head);
    for (size_t i = 0; i < 6; i++) w[i] = std::max(w[i], c0[i].size());
    auto line = [&](const std::vector<std::string> &c) {
        printf("|");
        for (size_t i = 0; i < 6; i++) printf(" %-*s |", (int)w[i], c[i].c_str());
        printf("\n");
    };
    line(c0);
    printf("|");
    // Two extra dashes cover the spaces that line puts around each cell.
    for (size_t i = 0; i < 6; i++) printf("%s|", std::string(w[i] + 2, '-').c_str());
    printf("\n");
    for (const row &r : table) line(cells(r));
}

// ---- sandboxes -----------------------------------------------------------

bool side::start(const std::string &inittab, const std::vector<std::string> &program,
                 const std::function<void(sandbox &)> &prepare, const std::string &binary) {
    box.write("/sbin/bench_stamp", slurp(BENCH_STAMP_BINARY), 0755);
    box.write("/sbin/bench_floor", slurp(BENCH_FLOOR_BINARY), 0755);
    box.write("/sbin/velmora", slurp(binary.empty() ? init_binary : binary), 0755);
    box.write("/sbin/init", slurp(BENCH_STAMP_BINARY), 0755);
    box.inittab(inittab);
    // This runs after the standard files are written, so prepare can also replace one of them.
    if (prepare) prepare(box);
    // These words make the stamp program at /sbin/init log a 'B' mark tagged pid1 and then exec
    // program[0], which sees "/sbin/init" as its argv[0].
    std::vector<std::string> args = {"/tmp/boot.log", "pid1", "exec"};
    args.insert(args.end(), program.begin(), program.end());
    // A child inherits its parent's processor mask, so the driver takes on pid 1's processors for
    // the boot and moves to its own afterwards.
    pin(pid1_cpus);
    ok = box.boot(args);
    pin(driver_cpu);
    if (!ok) fprintf(stderr, "sandbox: %s\n", box.failure().c_str());
    return ok;
}

const std::vector<std::string> VELMORA = {"/sbin/velmora"};

std::vector<std::string> floor_program(std::vector<std::string> words) {
    words.insert(words.begin(), "/sbin/bench_floor");
    return words;
}

// The log is reopened on each call, so one that does not exist yet yields no stamps and a later
// call can still pick it up.
std::vector<stamp> log_tail::fresh() {
    std::vector<stamp> out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return out;
    char buffer[65536];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, offset)) > 0) {
        offset += n;
        partial.append(buffer, n);
    }
    close(fd);
    size_t start = 0, nl;
    while ((nl = partial.find('\n', start)) != std::string::npos) {
        char tag[32], event;
        long long ns;
        // The width 31 leaves room for the terminator in tag. A line that does not give all three
        // fields is dropped.
        if (sscanf(partial.c_str() + start, "%31s %c %lld", tag, &event, &ns) == 3)
            out.push_back({tag, event, ns});
        start = nl + 1;
    }
    // An unfinished last line stays for the next call: after "a S 5\nb S" one stamp is returned
    // and "b S" is kept.
    partial.erase(0, start);
    seen.insert(seen.end(), out.begin(), out.end());
    return out;
}

// Stamps that fresh has already collected count too, as long as they lie at or after cursor. On a
// timeout, cursor and *found stay unchanged.
bool log_tail::wait_for(const std::string &tag, char event, stamp *found, int seconds) {
    long long limit = now_ns() + (long long)seconds * 1000000000LL;
    for (;;) {
        fresh();
        for (size_t i = cursor; i < seen.size(); i++)
            if (seen[i].tag == tag && seen[i].event == event) {
                *found = seen[i];
                // Stamps passed over on the way are not searched again: a match at index 2 makes
                // the next wait begin at 3, so waits must follow the order of the log.
                cursor = i + 1;
                return true;
            }
        // The deadline is tested after the search, so the log is read at least once even with a
        // limit of 0 seconds.
        if (now_ns() > limit) return false;
        pause_us(100);
    }
}

bool log_tail::wait_count(char event, size_t count, int seconds) {
    long long limit = now_ns() + (long long)seconds * 1000000000LL;
    for (;;) {
        fresh();
        size_t have = 0;
        // The count covers the whole of seen and ignores cursor, so stamps already consumed by
        // wait_for are included.
        for (const stamp &s : seen) have += s.event == event;
        if (have >= count) return true;
        if (now_ns() > limit) return false;
        pause_us(500);
    }
}

bool wanted(const std::string &name) {
    if (only.empty()) return true;
    return std::find(only.begin(), only.end(), name) != only.end();
}

void skip_row(const std::string &name, const std::string &why) {
    // The reason takes the verdict column, and the dashes keep the row at six cells.
    table.push_back({name, "not measured", "-", "-", "-", why});
}

}  // namespace bench_pid1
