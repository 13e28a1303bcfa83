// veltor_vrpd, the hub's query daemon.

#include "hub/vrpd/QueryTable.h"
#include "hub/vrpd/VrpdMain.h"

int main(int argc, char** argv) {
  // Each query library adds its request kinds to the table here.
  CQueryTable table;
  return VrpdMain(argc, argv, table);
}
