/*
 * Hands the command line to init_main and exits with its result.
 */
#include "core/core.h"

int main(int argc, char **argv) { return init_main(argc, argv); }
