// main.cpp - the program quarnaide (see aide.h).
#include "quarnaide/aide.h"

int main(int argc, char** argv) { return aide::aide_main(argc, argv); }
