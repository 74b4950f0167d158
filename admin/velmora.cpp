// The admin tool's entry point; everything else lives in the library so the
// tests can run the commands directly.
#include "admin/admin.h"

int main(int argc, char **argv) { return admin_main(argc, argv); }
