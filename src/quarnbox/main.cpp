// main.cpp - the program quarnbox, the POP3 server of the suite.
#include <cstdio>
#include <cstring>

#include "quarnbox/server.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-h") == 0) {
        std::fputs(
            "usage: quarnbox [-foreground] [-i settings-file] [-port port] [-foreground]\n"
            "       quarnbox [-foreground] -version\n"
            "       quarnbox -h\n",
            stdout);
        return 0;
    }
    return pop::quarnbox_main(argc, argv);
}
