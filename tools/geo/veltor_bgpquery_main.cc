/*
 * Passes the arguments to RunBgpQuery, whose result is the exit status.
 */
#include "tools/geo/BgpQueryTool.h"

int main(int argc, char** argv) { return veltor::geo::RunBgpQuery(argc, argv); }
