// velmora units: the systemd services a machine has enabled but no init
// script serves, and for each one simple enough a table line that starts
// the same command. The reading of unit files, environment files and
// command lines is pure (unit_file.cpp); units.cpp walks a root's unit
// folders and prints the report.
#pragma once

#include <string>
#include <utility>
#include <vector>

// ---- Unit files (unit_file.cpp) ----------------------------------------------------
// The settings of one unit: its file and then its drop-ins, in the order
// they apply. A key is "Section.Key" (e.g. "Service.ExecStart"); a value is
// the text after '=' with the blanks around it and line continuations taken
// out. An empty value resets the values given before it, as for every list
// setting of a unit file.
struct unit_settings {
    std::vector<std::pair<std::string, std::string>> entries;   // in file order
};

// Adds the settings of one file's text to `settings` (call it for the unit
// file, then for each drop-in).
void parse_unit_text(const std::string &text, unit_settings *settings);
// The values of `key` after its last reset, in order.
std::vector<std::string> unit_values(const unit_settings &settings, const std::string &key);
// The last value of `key`, or "" when it has none.
std::string unit_value(const unit_settings &settings, const std::string &key);

// The assignments of an environment file in the unit-file dialect: NAME=VALUE
// lines, '#' and ';' comments, single or double quotes, backslash escapes
// and continuations. Returns false with `problem` set on a line that is
// none of these (shell code, for instance).
bool parse_environment_text(const std::string &text, std::vector<std::pair<std::string, std::string>> *variables,
                            std::string *problem);

// The words of a command line (an ExecStart value without its prefix
// characters) by the unit-file quoting: blanks separate words, single and
// double quotes group them, backslash escapes \\ \" \' \n \t and a blank.
// False with `problem` set for anything else (an unclosed quote, an unknown
// escape, a ';' that joins several commands).
bool split_unit_command(const std::string &line, std::vector<std::string> *words, std::string *problem);

// Environment variables by name, later ones overriding earlier ones.
using unit_environment = std::vector<std::pair<std::string, std::string>>;

// Replaces the variable references of `words` as the service manager does:
// a word "$NAME" becomes the value split at blanks (no word when empty; a
// value with quotes or backslashes is refused), a
// "${NAME}" anywhere the value as it is, "$$" a '$'. Unknown names are
// empty. `used` gets the names referred to. False with `problem` for any
// other use of '$'.
bool expand_unit_variables(const std::vector<std::string> &words, const unit_environment &environment,
                           std::vector<std::string> *expanded, std::vector<std::string> *used, std::string *problem);

// Replaces the specifiers of `text` for unit `unit_name` (e.g.
// "getty@tty1.service"): %n %N %p %P %i %I %t %%. False with `problem` for
// any other.
bool expand_unit_specifiers(const std::string &text, const std::string &unit_name, std::string *expanded,
                            std::string *problem);

// The command field of a table line that runs exactly `words`: the words
// as they are, when pid 1 splits them back the same way; else quoted for
// the shell, which pid 1 runs such a command with. False with `problem`
// when pid 1 cannot run it so (too long, too many words).
bool table_command_for(const std::vector<std::string> &words, std::string *command, std::string *problem);

// A table id for `unit_name` that is not in `taken`: up to four letters or
// digits of its name, the last ones replaced by a number where needed.
std::string table_id_for(const std::string &unit_name, const std::vector<std::string> &taken);

// What the report says about one enabled service.
struct unit_verdict {
    bool convertible = false;
    std::vector<std::string> words;      // the command, expanded
    std::vector<std::string> notes;      // settings the table line does not carry over
    std::string reason;                  // why it is left out, when not convertible
    std::vector<std::string> env_files;  // EnvironmentFile= values (the leading '-' kept)
};

// The environment files a unit names, each with its "may be missing" mark.
struct environment_file {
    std::string path;
    bool optional = false;       // '-' before the path
    bool read = false;           // it could be read
    std::string text;
};

// Decides whether the unit `unit_name` with `settings` runs as one table
// line: one ExecStart of Type simple, exec or notify (or none given), run
// as root, no dependency on another service or mount, nothing the service
// manager prepares before the start. `files` are the unit's environment
// files, read or not; a file is only needed when the command uses its
// variables.
unit_verdict judge_unit(const std::string &unit_name, const unit_settings &settings,
                        const std::vector<environment_file> &files);

// ---- The report (units.cpp) ---------------------------------------------------------
// `velmora units [--root DIR]`: every line of its output is a comment of
// the table or a table line, so that it can be appended to a table as it
// is. ADMIN_OK when every enabled service is kept (by a script, the table
// or a printed line), ADMIN_REJECTED when some are left out,
// ADMIN_UNREADABLE when the root has no unit folder or on bad use.
int run_units(const std::vector<std::string> &args, std::string *out, std::string *err);
