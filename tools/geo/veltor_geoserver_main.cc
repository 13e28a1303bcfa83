/*
 * Passes the arguments to RunGeoServer, whose result is the exit status.
 */
#include "tools/geo/GeoServer.h"

int main(int argc, char** argv) { return veltor::geo::RunGeoServer(argc, argv); }
