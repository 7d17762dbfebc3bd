// main.cpp - the program quarngate (see gate.h).
#include <cstdio>
#include <cstring>

#include "quarngate/gate.h"

// Prints the usage text to standard output and returns 0 when the first argument is exactly -h;
// other calls pass unchanged to gate_main(), whose result becomes the exit status.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-h") == 0) {
        std::fputs(
            "usage: quarngate [-debug | -log] [-path directory]\n"
            "       quarngate [-debug | -log] [-path directory] -check user password\n"
            "       quarngate [-debug | -log] [-path directory] -lookup user\n"
            "       quarngate [-debug | -log] [-path directory] -search text\n"
            "       quarngate -version | -help | -h\n",
            stdout);
        return 0;
    }
    return gate::gate_main(argc, argv);
}
