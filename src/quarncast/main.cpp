// main.cpp - the program quarncast, the mailing-list server of the suite.
#include "quarncast/server.h"

int main(int argc, char** argv) { return cast::quarncast_main(argc, argv); }
