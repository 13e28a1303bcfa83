// The probe context and packet store that the hostile-input table's rows of the store tools read: a context
// tree under $TMPDIR whose packet store the built engine wrote (offline, Ring/DefaultMode full, 8 MB ring
// files) from a capture, with stand-ins for the hub and the domain's agent. The tree is the caller's: this
// program never removes it, and says where it is on standard output, one "key value" line each:
//   config <context configuration>  ring <packet store directory>  pass <pass-phrase file>
//   conf <plug-in policy directory>  state <run-state directory>
//   badio_probe_store <capture>

#include <cstdio>
#include <exception>
#include <string>

#include "engine/app/tests/support/ContextTree.h"
#include "engine/engines/tests/support/EngineRunTree.h"
#include "engine/hublink/tests/support/StandIns.h"

// Never destroyed: its directory outlives the program, and the caller removes it. Held in a global of
// external linkage, which no compiler drops, so a leak checker still reaches it at the exit.
veltor::test::ContextTree* g_badioTree = nullptr;

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: badio_probe_store <capture>\n");
    return 2;
  }
  try {
    auto* tree = g_badioTree = new veltor::test::ContextTree();
    veltor::test::PrepareMeteringTree(*tree);
    veltor::test::EnablePacketStore(*tree, "bad io store phrase");
    tree->Set("Ring/DefaultMode", "full");
    tree->Set("Ring/FileSizeMB", "8");
    {
      veltor::test::CStandInHub hub("ipc://" + tree->Path("flush0"));
      hub.Start();
      veltor::test::CStandInAgent agent("ipc://" + tree->root + "/agent", [&](const VRP::Message& r) {
        return veltor::test::AgentAnswer(r, {hub.endpoint()});
      });
      const veltor::test::RunResult run =
          veltor::test::RunVeltor({"-nodemon", tree->config, "-mode", "offline", "-in", argv[1]});
      if (run.status != 0) {
        fprintf(stderr, "the engine did not write the store (status %d): %s\n%s\n", run.status, run.output.c_str(),
                tree->Log().c_str());
        return 1;
      }
    }
    // One worker: the tools' records come in replay order.
    tree->Set("Tuning/InflightTokens", "1");
    printf("config %s\nring %s\npass %s\nconf %s\nstate %s\n", tree->config.c_str(), tree->ringDir.c_str(),
           (tree->config.substr(0, tree->config.rfind('/')) + "/ringpass.txt").c_str(), tree->Path("conf").c_str(),
           tree->runStateDir.c_str());
    return 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "badio_probe_store: %s\n", e.what());
    return 1;
  }
}
