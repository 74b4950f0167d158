// What every program of the system does alike: its name, the superuser
// check and the --version line.
#pragma once

// ---- What every program shares (program.cpp) -------------------------------------------
// argv[0] without its directories ("" for null).
const char *program_name(const char *path);
// Whether the effective user is the superuser; the refusal every program
// that needs it gives is "<program>: must be superuser." on stderr.
bool is_superuser();
constexpr char NOT_SUPERUSER_FORMAT[] = "%s: must be superuser.\n";
// "<program> (velmora) <version>" on standard output, for --version.
void print_version(const char *program);
