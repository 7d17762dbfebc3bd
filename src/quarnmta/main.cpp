// main.cpp - the SMTP server program quarnmta.
#include <cstdio>
#include <cstring>

#include "quarnmta/engine/server.h"

// Answers -h here only when it is the first argument; every other command line goes unchanged to
// mta_main, whose result becomes the exit status.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "-h") == 0) {
        std::fputs(
            "usage: quarnmta [-i settings-file] [-nofork]\n"
            "       quarnmta -version\n"
            "       quarnmta -h\n",
            stdout);
        return 0;
    }
    return mta::mta_main(argc, argv);
}
