// main.cpp - the program quarnboxctl (see boxctl.h).
#include "quarnboxctl/boxctl.h"

int main(int argc, char** argv) { return boxctl::boxctl_main(argc, argv); }
