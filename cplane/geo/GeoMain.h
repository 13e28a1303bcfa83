#pragma once
// veltor_cp_geo's start-up: the command line and the node's certificate checked, the configuration read,
// the framework's threads run with the geo handlers, the geo server's endpoint learnt and the server started.

int GeoMain(int argc, char** argv);
