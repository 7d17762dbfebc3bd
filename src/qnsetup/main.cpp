// main.cpp - the program qnsetup (see setup.h).
#include "qnsetup/setup.h"

int main(int argc, char** argv) { return qnsetup::qnsetup_main(argc, argv); }
