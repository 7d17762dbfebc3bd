// main.cpp - the program quarnsubmit (see submit.h).
#include "quarnsubmit/submit.h"

int main(int argc, char** argv) { return submit::submit_main(argc, argv); }
