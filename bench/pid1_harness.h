// The harness of bench_pid1: its options, time and processor helpers, the
// statistics and the one table it prints, the sandboxes that run velmora or
// a floor as pid 1, and the reader of the stamp logs their children write.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/sandbox/sandbox.h"

namespace bench_pid1 {

// ---- options (set by main) ---------------------------------------------------
extern bool quick;                 // fewer repetitions
extern std::vector<int> pid1_cpus; // processors of pid 1 and its children
extern int driver_cpu;             // processor of the driver, -1 for any
extern std::string init_binary;    // the velmora binary under test
extern std::string against_binary; // another velmora build measured beside it; empty: none
extern int idle_seconds;           // length of the idle window
extern std::string loader_csv;     // bench_table_load's CSV, for the re-read rows
extern std::vector<std::string> only;  // scenario names to run; empty: all

// CLOCK_MONOTONIC in nanoseconds, the clock of every stamp.
long long now_ns();
void pause_us(int us);
// A whole file's bytes; empty when it cannot be read.
std::string slurp(const std::string &path);
// Moves the calling process to these processors (none: stays as it is).
void pin(const std::vector<int> &cpus);
void pin(int cpu);
// "13-14,12": pid 1 and its children on 13 and 14, the driver on 12.
bool parse_cpus(const std::string &text);

// ---- figures ---------------------------------------------------------------------
struct stats {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    size_t n() const { return v.size(); }
    // The sample at quantile q (nearest rank), 0 when there is none.
    double at(double q) const;
    double median() const { return at(0.5); }
    double min() const;
    double max() const;
};

std::string time_text(double ns);
std::string ratio_text(double r);

enum spread_kind { SPREAD_P99_MAX, SPREAD_MIN_MAX };
// The median with its spread and the sample count.
std::string figure(const stats &s, spread_kind kind);

struct row {
    std::string name, velmora, floor, ratio, goal, verdict;
};
extern std::vector<row> table;

// A velmora figure beside its floor: the ratio of the medians against
// `goal`, and an extra condition that must hold as well.
void add_ratio_row(const std::string &name, const stats &v, const stats &f, spread_kind kind, double goal,
                   const std::string &extra_goal = "", bool extra_met = true);
// A row for a scenario that could not be measured, saying why.
void skip_row(const std::string &name, const std::string &why);
// Whether the scenario `name` is to run (--only).
bool wanted(const std::string &name);
// The table as Markdown on standard output.
void print_table();

// ---- sandboxes ---------------------------------------------------------------------
// One side of a comparison: a sandbox whose /sbin/init is the exec stamp
// in front of velmora or of the floor program.
struct side {
    sandbox box;
    bool ok = false;

    // `program` follows "/sbin/init" in the pid 1's argv; `prepare` may
    // add files to the root before the boot. /sbin/velmora is `binary`,
    // init_binary when empty.
    bool start(const std::string &inittab, const std::vector<std::string> &program,
               const std::function<void(sandbox &)> &prepare = nullptr, const std::string &binary = "");
};

// The program words of pid 1 for velmora, and for a floor mode.
extern const std::vector<std::string> VELMORA;
std::vector<std::string> floor_program(std::vector<std::string> words);

// ---- stamp logs -------------------------------------------------------------------
// One "<tag> <event> <ns>" line of a stamp log.
struct stamp {
    std::string tag;
    char event;
    long long ns;
};

// Reads a stamp log as it grows. The waits poll without a timing role:
// every figure comes from the stamps themselves.
struct log_tail {
    explicit log_tail(const std::string &p) : path(p) {}
    std::string path;
    size_t offset = 0;
    std::string partial;
    std::vector<stamp> seen;
    size_t cursor = 0;

    // New complete lines since the last call.
    std::vector<stamp> fresh();
    // Waits for the next stamp with this tag and event after the one the
    // last wait found.
    bool wait_for(const std::string &tag, char event, stamp *found, int seconds = 20);
    // Waits until `count` stamps of this event have been seen in all.
    bool wait_count(char event, size_t count, int seconds = 60);
};

}  // namespace bench_pid1
