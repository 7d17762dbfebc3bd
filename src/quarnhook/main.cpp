// main.cpp - the program quarnhook (see hook.h).
#include "quarnhook/hook.h"

int main(int argc, char** argv) { return hook::hook_main(argc, argv); }
