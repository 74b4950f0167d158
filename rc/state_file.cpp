/*
 * Converts the runner's records to the state file's text and back, and merges the records of two
 * runs. format_state drops names that would break the line format, while parse_state refuses the
 * whole text at the first bad line, so the two must agree on what is valid; they share the name
 * checks and the word functions for that. merge_joined decides which records of a joined run are
 * newer and leaves the merging itself to merge_state. Nothing here touches a file or keeps state
 * between calls.
 */
#include "rc/state_file.h"

#include <algorithm>
#include <cstdio>

namespace rc {

namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass for a control character.
bool control_char(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A comma would split the name in two when read back, and a lone "-" is the mark for an empty
// list.
bool valid_waited_name(std::string_view name) {
    if (name.empty() || name == "-")
        return false;
    for (char c : name)
        if (control_char(c) || c == ',')
            return false;
    return true;
}

// The fraction is padded to six digits, which parse_stamp insists on: 12000345 becomes
// "12.000345". Any negative stamp is written as "-".
void append_stamp(std::string &out, Stamp stamp) {
    if (stamp < 0) {
        out += '-';
        return;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(stamp / 1000000),
                  static_cast<long long>(stamp % 1000000));
    out += buf;
}

// Code 3 gives "3" and signal 9 gives "sig:9", so a signal cannot be mistaken for an exit code of
// the same number.
void append_exit(std::string &out, const ExitStatus &exit) {
    switch (exit.kind) {
    case ExitStatus::none: out += '-'; return;
    case ExitStatus::code: out += std::to_string(exit.value); return;
    case ExitStatus::signal: out += "sig:" + std::to_string(exit.value); return;
    }
}

// Splits `line` at TABs; empty fields are kept.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (;;) {
        std::size_t tab = line.find('\t', from);
        // The pieces are views into `line` and last only as long as its text. A TAB at the end
        // yields a last, empty field, so the callers' field counts notice it.
        out.push_back(line.substr(from, tab == std::string_view::npos ? tab : tab - from));
        if (tab == std::string_view::npos)
            return out;
        from = tab + 1;
    }
}

// A decimal number without sign, at most 18 digits.
bool parse_decimal(std::string_view text, std::int64_t *out) {
    // Eighteen digits stay below 10^18 and fit in 64 bits, so the loop needs no overflow check.
    if (text.empty() || text.size() > 18)
        return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *out = value;
    return true;
}

// Needs a dot with exactly six digits after it: "12.000345" gives 12000345, while "12.345" is
// refused rather than read as 345 microseconds.
bool parse_stamp(std::string_view text, Stamp *out) {
    if (text == "-") {
        *out = no_stamp;
        return true;
    }
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || text.size() - dot - 1 != 6)
        return false;
    std::int64_t seconds = 0, micro = 0;
    // The bound on seconds keeps the product below in range: 9000000000000 times 1000000 is 9 *
    // 10^18, just under the largest 64-bit value, with room for the microseconds.
    if (!parse_decimal(text.substr(0, dot), &seconds) || !parse_decimal(text.substr(dot + 1), &micro) ||
        seconds > 9000000000000LL)
        return false;
    *out = seconds * 1000000 + micro;
    return true;
}

// Accepts "-", "sig:1" to "sig:128" and "0" to "255"; the ranges are checked before the value is
// narrowed to int.
bool parse_exit(std::string_view text, ExitStatus *out) {
    std::int64_t value = 0;
    if (text == "-") {
        *out = ExitStatus{};
        return true;
    }
    if (text.substr(0, 4) == "sig:") {
        if (!parse_decimal(text.substr(4), &value) || value < 1 || value > 128)
            return false;
        *out = ExitStatus{ExitStatus::signal, static_cast<int>(value)};
        return true;
    }
    if (!parse_decimal(text, &value) || value > 255)
        return false;
    *out = ExitStatus{ExitStatus::code, static_cast<int>(value)};
    return true;
}

bool parse_state_word(std::string_view word, RunState *out) {
    // Comparing with state_word keeps reading and writing on the same words. A state added to
    // RunState must be listed here too, or files that hold it are refused.
    static constexpr RunState all[] = {RunState::running, RunState::started, RunState::failed,
                                       RunState::timeout, RunState::stopped, RunState::skipped};
    for (RunState s : all)
        if (word == state_word(s)) {
            *out = s;
            return true;
        }
    return false;
}

// Returns false so that a caller can set the message and give up in one statement; `error` may be
// null.
bool fail(std::string *error, std::size_t line, const char *what) {
    if (error)
        *error = "line " + std::to_string(line) + ": " + what;
    return false;
}

}  // namespace

bool valid_script_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || control_char(c))
            return false;
    return true;
}

bool valid_level(std::string_view level) {
    return level.size() == 1 && (level[0] == 'S' || (level[0] >= '0' && level[0] <= '6'));
}

const char *action_word(Action action) { return action == Action::start ? "start" : "stop"; }

const char *state_word(RunState state) {
    switch (state) {
    case RunState::running: return "running";
    case RunState::started: return "started";
    case RunState::failed: return "failed";
    case RunState::timeout: return "timeout";
    case RunState::stopped: return "stopped";
    case RunState::skipped: return "skipped";
    }
    // Reached only by a value outside the enumerators.
    return "failed";
}

// The level is written unchecked, so the caller must have set a valid one: parse_state refuses the
// file otherwise.
std::string format_state(const StateFile &state) {
    std::string out = state_file_magic;
    out += '\t';
    out += std::to_string(state_file_version);
    out += '\t';
    out += state.level;
    out += '\n';
    for (const ScriptRecord &r : state.scripts) {
        if (!valid_script_name(r.name))
            continue;
        out += r.name;
        out += '\t';
        out += action_word(r.action);
        out += '\t';
        out += state_word(r.state);
        out += '\t';
        append_stamp(out, r.start);
        out += '\t';
        append_stamp(out, r.end);
        out += '\t';
        append_exit(out, r.exit);
        out += '\t';
        // Tracks names really written, not the size of the list: if each one is dropped as
        // invalid, the field must still become "-", since an empty field does not parse.
        bool any = false;
        for (const std::string &w : r.waited) {
            if (!valid_waited_name(w))
                continue;
            if (any)
                out += ',';
            out += w;
            any = true;
        }
        if (!any)
            out += '-';
        out += '\n';
    }
    return out;
}

// A first line without scripts after it is a valid file, but an empty text is not. Repeated script
// names are not refused; find_record then gives the first.
bool parse_state(std::string_view text, StateFile *out, std::string *error) {
    *out = StateFile{};
    std::size_t number = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        // Every line must end in a newline, the last included, so a text cut off in mid-line is
        // refused instead of giving a shortened record.
        if (nl == std::string_view::npos)
            return fail(error, number + 1, "not ended by a newline");
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        ++number;
        std::vector<std::string_view> f = fields(line);
        if (number == 1) {
            if (f.size() != 3 || f[0] != state_file_magic)
                return fail(error, number, "not a velmora-rc state file");
            if (f[1] != std::to_string(state_file_version))
                return fail(error, number, "unknown format version");
            if (!valid_level(f[2]))
                return fail(error, number, "bad level");
            out->level = std::string(f[2]);
            continue;
        }
        if (f.size() != 7)
            return fail(error, number, "not 7 fields");
        ScriptRecord r;
        if (!valid_script_name(f[0]))
            return fail(error, number, "bad script name");
        r.name = std::string(f[0]);
        if (f[1] == "start")
            r.action = Action::start;
        else if (f[1] == "stop")
            r.action = Action::stop;
        else
            return fail(error, number, "bad action");
        if (!parse_state_word(f[2], &r.state))
            return fail(error, number, "bad state");
        if (!parse_stamp(f[3], &r.start) || !parse_stamp(f[4], &r.end))
            return fail(error, number, "bad time");
        if (!parse_exit(f[5], &r.exit))
            return fail(error, number, "bad exit status");
        if (f[6] != "-") {
            std::string_view rest = f[6];
            // Each piece must be a valid name, so "a,,b" and "a," fail on their empty piece.
            // Without a comma, substr takes all that is left.
            for (;;) {
                std::size_t comma = rest.find(',');
                std::string_view one = rest.substr(0, comma);
                if (!valid_waited_name(one))
                    return fail(error, number, "bad waited-for name");
                r.waited.emplace_back(one);
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        }
        out->scripts.push_back(std::move(r));
    }
    if (number == 0)
        return fail(error, 1, "empty");
    return true;
}

// The pointer goes into state.scripts and is invalid once that vector grows or is reordered.
const ScriptRecord *find_record(const StateFile &state, std::string_view name) {
    for (const ScriptRecord &r : state.scripts)
        if (r.name == name)
            return &r;
    return nullptr;
}

ScriptRecord *find_record(StateFile &state, std::string_view name) {
    for (ScriptRecord &r : state.scripts)
        if (r.name == name)
            return &r;
    return nullptr;
}

StateFile merge_state(const StateFile &theirs, const StateFile &mine, const std::vector<std::string> &own) {
    auto owned = [&](const std::string &name) { return std::find(own.begin(), own.end(), name) != own.end(); };
    StateFile out;
    // An empty level means there was no file to merge into, so this run's level is used then as
    // well.
    out.level = theirs.level == "S" || theirs.level.empty() ? mine.level : theirs.level;
    // A record of theirs gives way only when `mine` has one to put in its place; a name listed in
    // `own` without a record loses nothing.
    for (const ScriptRecord &r : theirs.scripts)
        if (!owned(r.name) || !find_record(mine, r.name))
            out.scripts.push_back(r);
    for (const ScriptRecord &r : mine.scripts)
        if (owned(r.name))
            out.scripts.push_back(r);
    // Records without a start time (none are written so) go first.
    std::stable_sort(out.scripts.begin(), out.scripts.end(),
                     [](const ScriptRecord &a, const ScriptRecord &b) { return a.start < b.start; });
    return out;
}

// For a script that the file shows started at 100 and still running, a joined record started at
// 100 and ended at 250 is newer, as is one started at 120. One started at 90 is stale and ignored.
// When both have the same start and both have ended, the file's stays.
StateFile merge_joined(const StateFile &file, const StateFile &joined) {
    std::vector<std::string> newer;
    for (const ScriptRecord &j : joined.scripts) {
        const ScriptRecord *f = find_record(file, j.name);
        if (!f || j.start > f->start || (j.start == f->start && f->end == no_stamp && j.end != no_stamp))
            newer.push_back(j.name);
    }
    return merge_state(file, joined, newer);
}

}  // namespace rc
