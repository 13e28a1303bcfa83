#include "hub/flushd/FlushdMain.h"

int main(int argc, char* argv[]) { return FlushdMain(argc, argv); }
