// main.cpp - the program quarngate (see gate.h).
#include "quarngate/gate.h"

int main(int argc, char** argv) { return gate::gate_main(argc, argv); }
