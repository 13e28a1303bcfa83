/*
 * Passes arguments and environment to HubMain, whose result becomes the exit status.
 */
#include "cplane/hub/HubMain.h"

int main(int argc, char** argv, char** envp) { return HubMain(argc, argv, envp); }
