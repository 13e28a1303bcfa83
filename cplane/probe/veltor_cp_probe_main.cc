/*
 * Hands the command line to ProbeMain and exits with its result.
 */
#include "cplane/probe/ProbeMain.h"

int main(int argc, char** argv) { return ProbeMain(argc, argv); }
