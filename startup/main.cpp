// Process entry.
#include <cstdlib>
#include <cstring>

#include "kit.h"

int main(int argc, char **argv) {
    // Tcl keeps pointers into the vector for the life of the process.
    char **args = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (args == nullptr) return 1;
    for (int i = 0; i < argc; i++) args[i] = argv[i];
    start_tcl_main(argc, args);
    return 1;
}
