#include "cplane/router/RouterMain.h"

int main(int argc, char** argv) { return RouterMain(argc, argv); }
