// main.cpp - the program quarnmtactl (see mtactl.h).
#include "quarnmtactl/mtactl.h"

int main(int argc, char** argv) { return mtactl::mtactl_main(argc, argv); }
