// mkfeeddb: compiles a directory of downloaded threat-feed files into a threat-feed database.
#include "tools/feeds/invert.h"

int main(int argc, char** argv) { return veltor::feeds::CompileFeeds(argc, argv); }
