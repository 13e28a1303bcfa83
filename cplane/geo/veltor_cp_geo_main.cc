#include "cplane/geo/GeoMain.h"

int main(int argc, char** argv) { return GeoMain(argc, argv); }
