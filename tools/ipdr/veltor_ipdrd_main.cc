// veltor_ipdrd: the hub's IPDR request daemon.

#include "tools/ipdr/IpdrDaemon.h"

int main(int argc, char** argv) { return veltor::ipdr::IpdrdMain(argc, argv); }
