// main.cpp - the SMTP server program quarnmta.
#include "quarnmta/engine/server.h"

int main(int argc, char** argv) { return mta::mta_main(argc, argv); }
