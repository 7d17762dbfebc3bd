// main.cpp - the program quarnguard (see guard.h).
#include "quarnguard/guard.h"

int main(int argc, char** argv) { return guard::guard_main(argc, argv); }
