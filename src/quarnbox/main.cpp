// main.cpp - the program quarnbox, the POP3 server of the suite.
#include "quarnbox/server.h"

int main(int argc, char** argv) { return pop::quarnbox_main(argc, argv); }
