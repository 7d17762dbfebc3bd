// main.cpp - the program quarnaide (see aide.h).
#include <cstdio>
#include <cstring>

#include "quarnaide/aide.h"

// Prints the usage text and returns 0 when the first argument is "-h", and otherwise leaves
// everything to aide_main, whose result becomes the exit status.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-h") == 0) {
        std::fputs(
            "usage: quarnaide [-i settings-file]\n"
            "       quarnaide -h\n"
            "Started by quarnbox with its requests on standard input.\n",
            stdout);
        return 0;
    }
    return aide::aide_main(argc, argv);
}
