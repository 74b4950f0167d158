// Unit files, environment files and command lines in the dialect of the
// service manager's documentation, read to decide whether one table line
// can start the same process. Anything this reading does not know for sure
// turns into a reason to leave the unit out, never into a guess.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "admin/units.h"
#include "base/state.h"
#include "table/table.h"

// Carriage returns go with the blanks, so a file with CRLF line ends reads the same. Newlines are
// not in the set because the text is cut at them before.
static std::string trim(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Appends to settings->entries in file order and never clears them, so several texts can be read
// one after another into the same settings, with later entries overriding earlier ones in
// unit_value. The section name and an open continuation are local and do not carry over to the
// next text. Lines before the first section header, or without '=', are dropped silently.
void parse_unit_text(const std::string &text, unit_settings *settings) {
    std::string section, pending;
    size_t begin = 0;
    // The test is <= so that a text ending in a newline yields one more, empty line. That line
    // completes a setting whose last line ended in a backslash.
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(begin, end - begin));
        begin = end + 1;
        // A comment inside a continued setting is skipped, the setting goes on.
        if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
        // Tested after the comment check, so a comment ending in a backslash continues nothing.
        // The backslash becomes a blank: "ExecStart=/bin/a \" followed by "-v" still gives two
        // separate words.
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            pending += line + " ";
            if (begin <= text.size()) continue;
        }
        line = pending + line;
        pending.clear();
        if (line.empty()) continue;
        if (line[0] == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        size_t equals = line.find('=');
        if (equals == std::string::npos || section.empty()) continue;
        // Only the first '=' separates, so "Environment=A=b" under [Service] is stored as
        // "Service.Environment" with the value "A=b".
        settings->entries.emplace_back(section + "." + trim(line.substr(0, equals)), trim(line.substr(equals + 1)));
    }
}

// The key is in the "Section.Key" form that parse_unit_text stores. An empty assignment drops the
// values collected before it: X=1, X=, X=2 gives just "2".
std::vector<std::string> unit_values(const unit_settings &settings, const std::string &key) {
    std::vector<std::string> values;
    for (const auto &[k, v] : settings.entries) {
        if (k != key) continue;
        if (v.empty()) values.clear();
        else values.push_back(v);
    }
    return values;
}

// The last assignment wins, even an empty one, so "" means either never set or reset at the end.
std::string unit_value(const unit_settings &settings, const std::string &key) {
    std::string value;
    for (const auto &[k, v] : settings.entries)
        if (k == key) value = v;
    return value;
}

std::vector<std::string> unit_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    // The added blank closes the last word without a second push after the loop. Quotes and
    // backslashes have no meaning here; split_unit_command is the reader that takes them.
    for (char c : text + " ") {
        if (c == ' ' || c == '\t') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

static bool is_name_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
static bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The character a backslash escape stands for, or 0 for one this reading
// does not take.
static char escaped(char c) {
    switch (c) {
    case '\\': case '"': case '\'': case ' ': return c;
    case 'n': return '\n';
    case 't': return '\t';
    case 's': return ' ';
    default: return 0;
    }
}

// Stops at the first line it cannot read, and the variables read before it stay in the list. A
// name set twice is appended twice; find_variable later takes the last. A shell-style "export A=b"
// is refused, because "export" is followed by 'A' where '=' must come.
bool parse_environment_text(const std::string &text, std::vector<std::pair<std::string, std::string>> *variables,
                            std::string *problem) {
    size_t i = 0, n = text.size();
    int line = 1;
    while (i < n) {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) i++;
        if (i < n && text[i] == '\n') {
            i++, line++;
            continue;
        }
        if (i < n && (text[i] == '#' || text[i] == ';')) {
            while (i < n && text[i] != '\n') i++;
            continue;
        }
        if (i >= n) break;
        size_t name_at = i;
        while (i < n && is_name_char(text[i])) i++;
        std::string name = text.substr(name_at, i - name_at);
        while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
        if (name.empty() || !is_name_start(name[0]) || i >= n || text[i] != '=') {
            *problem = "line " + std::to_string(line) + " is not NAME=VALUE";
            return false;
        }
        i++;
        while (i < n && (text[i] == ' ' || text[i] == '\t')) i++;
        std::string value;
        size_t kept = 0;   // length of the value up to its last quoted or non-blank character
        while (i < n && text[i] != '\n') {
            char c = text[i];
            if (c == '\'' || c == '"') {
                size_t close = i + 1;
                for (; close < n && text[close] != c; close++) {
                    if (c == '"' && text[close] == '\\' && close + 1 < n) {
                        char next = text[close + 1];
                        if (next == '\n') line++;
                        else if (next == '"' || next == '\\' || next == '$' || next == '`') value += next;
                        else value += std::string("\\") + next;
                        close++;
                        continue;
                    }
                    if (text[close] == '\n') line++;
                    value += text[close];
                }
                if (close >= n) {
                    *problem = "line " + std::to_string(line) + ": unclosed quote";
                    return false;
                }
                i = close + 1;
                kept = value.size();
                continue;
            }
            // Outside quotes a backslash makes the next character literal, and one before a
            // newline joins the lines. Setting kept here lets an escaped blank at the end survive
            // the trimming. A backslash as the very last character of the text falls through and
            // is kept as itself.
            if (c == '\\' && i + 1 < n) {
                if (text[i + 1] == '\n') line++;
                else value += text[i + 1];
                i += 2;
                kept = value.size();
                continue;
            }
            value += c;
            if (c != ' ' && c != '\t' && c != '\r') kept = value.size();
            i++;
        }
        // Cuts off only unquoted trailing blanks. For A=b "c " with two blanks after it, value
        // grows to 6 characters, but kept stayed at 4 when the quote closed, so the result is "b c
        // " with its quoted blank.
        value.resize(kept);
        variables->emplace_back(name, value);
    }
    return true;
}

// Quoted and bare parts that touch form one word: a"b c"d gives "ab cd", and "" alone gives an
// empty word. Escapes are read inside single quotes too. On failure the words before the fault are
// left in the list.
bool split_unit_command(const std::string &line, std::vector<std::string> *words, std::string *problem) {
    size_t i = 0, n = line.size();
    words->clear();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t')) i++;
        if (i >= n) return true;
        std::string word;
        bool quoted = false;
        char quote = 0;
        for (; i < n; i++) {
            char c = line[i];
            if (!quote && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                char e = i + 1 < n ? escaped(line[i + 1]) : 0;
                if (!e) {
                    *problem = i + 1 < n ? std::string("the escape \\") + line[i + 1] + " is not read here"
                                         : "the line ends in a backslash";
                    return false;
                }
                // The decoded character goes straight into the word, so an escaped blank does not
                // end it and an escaped quote neither opens nor closes anything.
                word += e;
                i++;
            } else if (quote && c == quote) {
                quote = 0;
            } else if (!quote && (c == '"' || c == '\'')) {
                quote = c;
                quoted = true;
            } else {
                word += c;
            }
        }
        if (quote) {
            *problem = "a quote is not closed";
            return false;
        }
        // Only a bare ';' standing as its own word separates commands. A quoted ";" is an ordinary
        // argument, which is why quoted is remembered after the quotes themselves are gone.
        if (word == ";" && !quoted) {
            *problem = "it runs several commands (';')";
            return false;
        }
        words->push_back(word);
    }
}

// The last definition wins. The pointer leads into environment and holds only while that is
// unchanged; null tells an unset variable from an empty one.
static const std::string *find_variable(const unit_environment &environment, const std::string &name) {
    const std::string *found = nullptr;
    for (const auto &[k, v] : environment)
        if (k == name) found = &v;
    return found;
}

// Expects words already split by split_unit_command. Names looked up are added to used, repeats
// and unset ones included, and used is not cleared first. An unset variable counts as empty, and a
// substituted value is not searched for further '$'.
bool expand_unit_variables(const std::vector<std::string> &words, const unit_environment &environment,
                           std::vector<std::string> *expanded, std::vector<std::string> *used, std::string *problem) {
    static const std::string nothing;
    auto value_of = [&](const std::string &name) -> const std::string & {
        used->push_back(name);
        const std::string *v = find_variable(environment, name);
        return v ? *v : nothing;
    };
    expanded->clear();
    for (const std::string &word : words) {
        // A word of its own "$NAME": the value split at blanks.
        if (word.size() > 1 && word[0] == '$' && is_name_start(word[1])) {
            size_t k = 1;
            while (k < word.size() && is_name_char(word[k])) k++;
            // Only a name that fills the whole word is split: with A="x y", "$A" gives two words
            // and "${A}" one. An empty value gives no word here but an empty word in the braced
            // form. "$A/b" falls through to the loop below and is refused there.
            if (k == word.size()) {
                const std::string &value = value_of(word.substr(1));
                // The service manager takes quotes in such a value as
                // quotes; this reading does not guess how.
                if (value.find_first_of("\"'\\") != std::string::npos) {
                    *problem = word + " holds quotes or backslashes: '" + value + "'";
                    return false;
                }
                std::string part;
                for (char c : value + " ") {
                    if (c == ' ' || c == '\t' || c == '\n') {
                        if (!part.empty()) expanded->push_back(part);
                        part.clear();
                    } else {
                        part += c;
                    }
                }
                continue;
            }
        }
        std::string out;
        for (size_t k = 0; k < word.size(); k++) {
            if (word[k] != '$') {
                out += word[k];
                continue;
            }
            if (k + 1 < word.size() && word[k + 1] == '$') {
                out += '$';
                k++;
                continue;
            }
            // The closing brace must come after at least one name character, so "${}" is refused,
            // and the loop after it turns down forms such as "${A-b}".
            size_t close = word.find('}', k);
            bool braced = k + 2 < word.size() && word[k + 1] == '{' && close != std::string::npos &&
                          close > k + 2 && is_name_start(word[k + 2]);
            for (size_t m = k + 2; braced && m < close; m++) braced = is_name_char(word[m]);
            if (!braced) {
                *problem = "'" + word + "' uses '$' in a way the table line cannot reproduce";
                return false;
            }
            out += value_of(word.substr(k + 2, close - k - 2));
            k = close;
        }
        expanded->push_back(out);
    }
    return true;
}

// The service manager's unescaping of a unit name part: "-" is "/",
// "\xNN" the byte NN.
static std::string unescape_name(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '-') {
            out += '/';
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            // Takes exactly two digits after "\x"; the step of 3 and the loop's own increment then
            // pass all four characters. "dev-sd\x2da" becomes "dev/sd-a".
            out += static_cast<char>(strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool expand_unit_specifiers(const std::string &text, const std::string &unit_name, std::string *expanded,
                            std::string *problem) {
    size_t dot = unit_name.rfind('.');
    std::string stem = unit_name.substr(0, dot);   // without the type suffix
    size_t at = stem.find('@');
    std::string prefix = at == std::string::npos ? stem : stem.substr(0, at);
    std::string instance = at == std::string::npos ? "" : stem.substr(at + 1);
    expanded->clear();
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            *expanded += text[i];
            continue;
        }
        char s = i + 1 < text.size() ? text[i + 1] : 0;
        i++;
        switch (s) {
        case 'n': *expanded += unit_name; break;
        case 'N': *expanded += stem; break;
        case 'p': *expanded += prefix; break;
        case 'P': *expanded += unescape_name(prefix); break;
        case 'i': *expanded += instance; break;
        case 'I': *expanded += unescape_name(instance); break;
        case 't': *expanded += "/run"; break;
        case '%': *expanded += '%'; break;
        default:
            *problem = s ? std::string("the specifier %") + s + " is not known here" : "the line ends in '%'";
            return false;
        }
    }
    return true;
}

// A word the shell reads as itself without quotes.
static bool shell_plain(const std::string &word) {
    if (word.empty()) return false;
    for (unsigned char c : word)
        if (!(isalnum(c) || strchr("-_./,:@%+=", c))) return false;
    // A word like A=b at the front of a command would be a variable assignment to the shell, so it
    // needs quotes. One that starts with '-', such as --x=y, cannot be an assignment.
    return word.find('=') == std::string::npos || word[0] == '-';
}

bool table_command_for(const std::vector<std::string> &words, std::string *command, std::string *problem) {
    if (words.empty()) {
        *problem = "the command is empty";
        return false;
    }
    // Checked before either form is built: a newline would break the table line, and quoting does
    // not help against that.
    for (const std::string &w : words) {
        for (unsigned char c : w) {
            if (c < 0x20 || c == 0x7f) {
                *problem = "a word holds a control character";
                return false;
            }
        }
    }
    // As they are, when pid 1's own split gives the same words back.
    std::string plain;
    for (const std::string &w : words) plain += (plain.empty() ? "" : " ") + w;
    bool plain_split = true;   // pid 1 would split the words without quotes itself
    if (plain.size() < COMMAND_SIZE) {
        service_entry entry{};
        char *argv[ARGV_SLOTS];
        char buffer[ARGV_BUFFER_SIZE];
        // Asks pid 1's own splitter instead of repeating its rules. The words must be compared,
        // not just accepted: {"a b", "c"} and {"a", "b", "c"} join to the same text.
        int count = split_command(&entry, plain.c_str(), 0, argv, buffer);
        bool same = count == static_cast<int>(words.size());
        for (int k = 0; same && k < count; k++) same = words[static_cast<size_t>(k)] == argv[k];
        if (same) {
            *command = plain;
            return true;
        }
        // A result of three words whose last is "exec " plus the line means that pid 1 would
        // already hand it to the shell, so a plain first word can stay unquoted. When the line is
        // too long to try, plain_split stays true and the first word is quoted.
        plain_split = !(count == 3 && std::string(argv[2]) == "exec " + plain);
    }
    // Else for the shell, which pid 1 hands a command with any of its
    // special characters.
    // Every word is plain when there are more of them than pid 1 splits:
    // the first one is quoted then, so that pid 1 hands the line to the
    // shell all the same.
    std::string quoted;
    for (const std::string &w : words) {
        std::string q;
        if (shell_plain(w) && !(quoted.empty() && plain_split)) {
            q = w;
        } else {
            q = "'";
            // A single quote cannot stand inside single quotes, so it closes them, adds an escaped
            // quote and opens them again: it's becomes 'it'\''s'.
            for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
            q += "'";
        }
        quoted += (quoted.empty() ? "" : " ") + q;
    }
    // Measured again because quotes lengthen the line; one place of COMMAND_SIZE is left for the
    // terminating null.
    if (quoted.size() >= COMMAND_SIZE) {
        *problem = "the command is longer than the " + std::to_string(COMMAND_SIZE - 1) +
                   " characters of a table line's process field";
        return false;
    }
    *command = quoted;
    return true;
}

std::string shown_in_comment(const std::string &text) {
    std::string out;
    // Read as unsigned so that UTF-8 bytes above 0x7f pass through unchanged instead of counting
    // as below 0x20. A backslash is not escaped, so the result is for reading and cannot be turned
    // back reliably.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Gives an id of up to four letters and digits that is not in taken. The caller must add it to
// taken before asking for the next one.
std::string table_id_for(const std::string &unit_name, const std::vector<std::string> &taken) {
    std::string base;
    size_t end = unit_name.rfind('.');
    for (char c : unit_name.substr(0, end))
        if (isalnum(static_cast<unsigned char>(c))) base += c;
    if (base.empty()) base = "u";
    auto free_id = [&](const std::string &id) {
        for (const std::string &t : taken)
            if (t == id) return false;
        return true;
    };
    std::string id = base.substr(0, 4);
    for (int n = 1; !free_id(id); n++) {
        std::string number = std::to_string(n);
        // The number replaces the tail to keep within four characters: "sshd-keys.service" gives
        // "sshd", then "ssh1" if that is taken, and "ss10" at the tenth try. A short base just
        // grows, "ab" to "ab1".
        id = base.substr(0, 4 - number.size()) + number;
    }
    return id;
}
