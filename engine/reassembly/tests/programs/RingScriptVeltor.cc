// The engine with one packet-storage script plugged in through the flow-script seam, for the tests that
// watch the flow stages through the built program: the script gives every flow the verdict 0x401.

#include "engine/app/EngineMain.h"
#include "engine/reassembly/FlowScripts.h"

namespace {

using namespace veltor::packetpipe;

class MarkEveryFlow : public IRingScript {
 public:
  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return nullptr; }
  void ProcessAsyncResponse(IVeltorStatsEngine*, IScriptResponse&) override {}
  void FlushShadowMessages() override {}
  int Filter(IVeltorStatsEngine*, const timeval&, const char*) override { return 0x401; }
  int FilterPayload(IVeltorStatsEngine*, CXTCPFlow*, int, const unsigned char*, uint64_t) override { return -1; }
  int FilterPayloadUDP(IVeltorStatsEngine*, CXIPFlow*, int, const unsigned char*, uint64_t) override { return -1; }
};

class OneRingScript : public IFlowScriptDiscovery {
 public:
  std::vector<std::unique_ptr<IReassScript>> FindReassScripts(const std::string&, int, IVeltorContainer*) override {
    return {};
  }
  std::vector<std::unique_ptr<IRingScript>> FindRingScripts(const std::string&, int, IVeltorContainer*) override {
    std::vector<std::unique_ptr<IRingScript>> scripts;
    scripts.push_back(std::make_unique<MarkEveryFlow>());
    return scripts;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  static OneRingScript discovery;
  SetFlowScriptDiscovery(&discovery);
  return VeltorMain(argc, argv);
}
