/*
 * Hands the command line to ConfigMain and exits with its result.
 */
#include "cplane/config/ConfigMain.h"

int main(int argc, char** argv) { return ConfigMain(argc, argv); }
