/*
 * Hands the command line to RunQueryFlowStream, whose result becomes the exit status.
 */
#include "tools/flowexport/FlowExport.h"

int main(int argc, char** argv) { return veltor::flowexport::RunQueryFlowStream(argc, argv); }
