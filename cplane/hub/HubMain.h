#pragma once
// The hub agent's program: command line, configuration, certificate check, daemon set-up, the node
// framework with the hub's handler table, and the restart in the other mode after an HA switch.

int HubMain(int argc, char** argv, char** envp);
