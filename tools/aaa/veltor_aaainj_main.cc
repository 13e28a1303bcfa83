// veltor_aaainj: AAA log files into the hub slices' lease databases.

#include "tools/aaa/AAAInjector.h"

int main(int argc, char** argv) { return veltor::aaa::AAAInjectorMain(argc, argv); }
