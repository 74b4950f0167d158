// The pid files of an init script, read from its text the way an
// administrator would look for them: the comment that names it, the
// variable scripts keep it in, the options that hand it to the daemon
// starter, the Debian default.
#include <cctype>
#include <cstring>

#include "admin/rc_view.h"

namespace {

// Strips a carriage return like a blank, so a line with a CRLF end reads like one without.
// Newlines stay: callers pass a single line.
std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// The cast matters: isalnum is undefined for the negative values a plain char can have.
bool name_char(char c) { return c == '_' || isalnum(static_cast<unsigned char>(c)); }

using variables = std::vector<std::pair<std::string, std::string>>;

// The value of a plain shell word (quotes taken off, $NAME and ${NAME}
// replaced from `known`); "" when it holds anything else.
std::string plain_value(const std::string &word, const variables &known) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < word.size(); i++) {
        char c = word[i];
        // Only the character that opened a quote closes it, so "it's" keeps its apostrophe.
        if (quote && c == quote) {
            quote = 0;
        } else if (!quote && (c == '"' || c == '\'')) {
            quote = c;
        } else if (c == '$' && quote != '\'') {
            bool braced = i + 1 < word.size() && word[i + 1] == '{';
            size_t from = i + 1 + (braced ? 1 : 0), to = from;
            while (to < word.size() && name_char(word[to])) to++;
            // Gives up the whole word, not just the reference: $(...) has no name after the $, and
            // ${NAME:-x} has no brace right after the name.
            if (to == from || (braced && (to >= word.size() || word[to] != '}'))) return "";
            std::string name = word.substr(from, to - from), value;
            bool found = false;
            // Runs through to the end on purpose of order: `known` keeps every assignment, and the
            // latest one of a name wins.
            for (const auto &[k, v] : known)
                if (k == name) value = v, found = true;
            if (!found) return "";
            out += value;
            // Stops on the last character of the reference, as the loop's i++ steps past it. In
            // $N.pid `to` is 2 and i becomes 1; in ${N}.pid `to` is 3, the closing brace, and i
            // stays there.
            i = to - (braced ? 0 : 1);
        } else if (c == '`' || c == '\\' || c == '(' || c == ')' || c == ';' || c == '|' || c == '&' ||
                   ((c == ' ' || c == '\t') && !quote)) {
            // These characters are refused inside quotes too; only blanks are accepted there.
            return "";
        } else {
            out += c;
        }
    }
    // A quote still open at the end makes the word unusable.
    return quote ? "" : out;
}

// The first word of `text` at `at` (shell quotes kept together).
std::string word_at(const std::string &text, size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) at++;
    size_t end = at;
    char quote = 0;
    for (; end < text.size(); end++) {
        char c = text[end];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            // Quotes stay in the returned word; plain_value takes them off.
            quote = c;
        } else if (c == ' ' || c == '\t' || c == ';') {
            break;
        }
    }
    // `at` may equal the text's size, which gives ""; substr throws beyond that, so callers must
    // keep their offsets within the line.
    return text.substr(at, end - at);
}

// Drops the "" by which plain_value reports a word it cannot resolve, and relative paths. A path
// met again keeps its first place.
void add(std::vector<std::string> *files, const std::string &path) {
    if (path.empty() || path[0] != '/') return;
    for (const std::string &f : *files)
        if (f == path) return;
    files->push_back(path);
}

// The LSB functions that take a pid file after -p.
const char *const PID_OPTION_USERS[] = {"start_daemon", "killproc", "pidofproc", "status_of_proc"};

}  // namespace

// Goes through the script once, line by line, without following its branches. The three lists keep
// the sources apart, so that their rank, not their place in the script, decides the order of the
// result.
std::vector<std::string> script_pid_files(const std::string &name, const std::string &script) {
    std::vector<std::string> from_comment, from_variable, from_options;
    variables known;
    size_t begin = 0;
    while (begin < script.size()) {
        size_t end = script.find('\n', begin);
        if (end == std::string::npos) end = script.size();
        std::string line = trim(script.substr(begin, end - begin));
        begin = end + 1;
        if (line.empty()) continue;
        if (line[0] == '#') {
            size_t after = line.find_first_not_of('#');
            std::string text = after == std::string::npos ? "" : trim(line.substr(after));
            std::string lower;
            for (char c : text.substr(0, 8)) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
            // Eight is the length of "pidfile:". The whole rest of the line must be one plain
            // word, so a remark after the path rejects it.
            if (lower == "pidfile:") add(&from_comment, plain_value(trim(text.substr(8)), known));
            continue;
        }
        // NAME=VALUE: remembered for later references; PIDFILE's kept.
        size_t n = 0;
        while (n < line.size() && name_char(line[n])) n++;
        if (n > 0 && n < line.size() && line[n] == '=' && !isdigit(static_cast<unsigned char>(line[0]))) {
            std::string value = plain_value(word_at(line, n + 1), known);
            std::string var = line.substr(0, n);
            // An unresolved value is not stored: an earlier value of the same name stays in use.
            if (!value.empty()) known.emplace_back(var, value);
            if (var == "PIDFILE") add(&from_variable, value);
        }
        for (size_t at = line.find("--pidfile"); at != std::string::npos; at = line.find("--pidfile", at + 1)) {
            // Nine is the length of "--pidfile"; the path follows after "=" or blanks.
            size_t after = at + 9;
            if (after < line.size() && line[after] == '=') after++;
            add(&from_options, plain_value(word_at(line, after), known));
        }
        for (const char *user : PID_OPTION_USERS) {
            size_t at = line.find(std::string(user) + " -p ");
            // Four is the length of " -p ".
            if (at != std::string::npos) add(&from_options, plain_value(word_at(line, at + strlen(user) + 4), known));
        }
    }
    std::vector<std::string> files;
    for (const auto *list : {&from_comment, &from_variable, &from_options})
        for (const std::string &f : *list) add(&files, f);
    // Added last and always absolute, so the result is never empty.
    add(&files, "/run/" + name + ".pid");
    return files;
}

// Zero doubles as "no pid", so a file that holds 0 counts as holding none. At most nine digits are
// accepted: 999999999 still fits an int, so the sum below cannot overflow.
int pid_of_pid_file(const std::string &text) {
    std::string line = trim(text.substr(0, text.find('\n')));
    if (line.empty() || line.size() > 9) return 0;
    int pid = 0;
    for (char c : line) {
        if (!isdigit(static_cast<unsigned char>(c))) return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}
