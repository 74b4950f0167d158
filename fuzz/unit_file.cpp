// The unit-file reading of `velmora units` over arbitrary text, as any unit
// file or environment file on a converted machine may hold it. What it
// prints is appended to the table as it is, so a line it offers must be
// one table line whose command pid 1 runs as exactly the unit's words.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "admin/units.h"
#include "base/state.h"
#include "fuzz/fuzz_world.h"
#include "table/table.h"

namespace {

// The words the shell makes of a command that table_command_for quoted:
// blanks between words, '...' quoting (with '\'' for a quote), nothing else.
bool shell_words(const std::string &text, std::vector<std::string> *words) {
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string::npos) return false;
            word += text.substr(i + 1, close - i - 1);
            i = close;
            in_word = true;
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[++i];
            in_word = true;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./,:@%+=", c)) {
            word += c;
            in_word = true;
        } else {
            return false;   // a character the shell would read as more than itself
        }
    }
    if (in_word) words->push_back(word);
    return true;
}

void check_line(const std::vector<std::string> &words, const std::string &command) {
    if (command.empty() || command.size() >= static_cast<std::size_t>(COMMAND_SIZE)) abort();
    for (unsigned char c : command)
        if (c < 0x20 || c == 0x7f) abort();
    service_entry entry{};
    char *argv[ARGV_SLOTS];
    char buffer[ARGV_BUFFER_SIZE];
    int count = split_command(&entry, command.c_str(), 0, argv, buffer);
    std::vector<std::string> got;
    if (count == 3 && std::strcmp(argv[0], "/bin/sh") == 0 && std::strcmp(argv[1], "-c") == 0) {
        if (std::string(argv[2]) != "exec " + command || !shell_words(command, &got)) abort();
    } else {
        for (int k = 0; k < count; ++k) got.emplace_back(argv[k]);
    }
    if (got != words) abort();
}

void check_comment(const std::string &text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) abort();
}

}  // namespace

int fuzz_unit_file(const uint8_t *data, size_t size) {
    // The unit file, then after a NUL byte its environment file.
    std::string text(reinterpret_cast<const char *>(data), size);
    std::size_t nul = text.find('\0');
    std::vector<environment_file> files;
    if (nul != std::string::npos) {
        environment_file env;
        env.path = "/etc/default/fuzz";
        env.read = true;
        env.text = text.substr(nul + 1);
        files.push_back(env);
        text.resize(nul);
    }
    unit_settings settings;
    parse_unit_text(text, &settings);
    for (const auto &[key, value] : settings.entries)
        if (key.find('.') == std::string::npos || key.find('\n') != std::string::npos ||
            value.find('\n') != std::string::npos)
            abort();
    for (const std::string &unit : {std::string("fuzz.service"), std::string("getty@tty1.service")}) {
        unit_verdict verdict = judge_unit(unit, settings, files);
        std::string command, problem;
        if (verdict.convertible && table_command_for(verdict.words, &command, &problem))
            check_line(verdict.words, command);
        // The report prints these in its comment lines.
        for (const std::string &note : verdict.notes) check_comment(note);
        check_comment(verdict.reason);
    }
    std::string id = table_id_for(text, {});
    if (id.empty() || id.size() > 4) abort();
    return 0;
}

#ifdef VELMORA_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) { return fuzz_unit_file(data, size); }
#endif
