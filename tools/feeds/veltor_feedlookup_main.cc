// veltor_feedlookup: prints the threat-feed record of one key.
#include "tools/feeds/invert.h"

int main(int argc, char** argv) { return veltor::feeds::LookupFeed(argc, argv); }
