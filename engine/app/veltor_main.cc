#include "engine/app/EngineMain.h"

int main(int argc, char* argv[]) { return VeltorMain(argc, argv); }
