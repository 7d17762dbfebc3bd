// main.cpp - the program quarnreply (see reply.h).
#include "quarnreply/reply.h"

int main(int argc, char** argv) { return reply::reply_main(argc, argv); }
