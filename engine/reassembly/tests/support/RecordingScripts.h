#pragma once
// Scripts and a flow monitor that record every call the flow stages make, in order, as short texts
// ("filter:A", "payload:B:dir=1:at=0:hello"), plugged in through the script discovery seam.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/reassembly/FlowScripts.h"
#include "sdk/VeltorPlugin.h"

namespace veltor::flow_test {

using CallLog = std::vector<std::string>;

struct ScriptSpec {
  std::string name;
  bool accepts = true;                 // reassembly filter answer
  int ringVerdict = -1;                // packet-storage filter answer
  int payloadVerdict = -1;             // packet-storage payload answer
};

// Installs itself as the process's discovery for its lifetime; every stage instance gets fresh scripts
// from the specs.
class RecordingDiscovery : public veltor::packetpipe::IFlowScriptDiscovery {
 public:
  RecordingDiscovery(std::vector<ScriptSpec> reass, std::vector<ScriptSpec> ring);
  ~RecordingDiscovery() override;
  std::vector<std::unique_ptr<veltor::packetpipe::IReassScript>> FindReassScripts(const std::string&, int,
                                                                                  IVeltorContainer*) override;
  std::vector<std::unique_ptr<veltor::packetpipe::IRingScript>> FindRingScripts(const std::string&, int,
                                                                                IVeltorContainer*) override;
  CallLog calls;
  int flushes = 0;

 private:
  std::vector<ScriptSpec> m_reass, m_ring;
};

class RecordingMonitor : public IVeltorFlowMonitor {
 public:
  explicit RecordingMonitor(CallLog* log) : m_log(log) {}
  unsigned int AddRef() override { return 1; }
  unsigned int Release() override { return 1; }
  long QueryInterface(const IID&, void**) override { return -1; }
  long GetFlowProtocol(IID*) override { return 0; }
  long GetFlowProtocolAttribute(char**) override { return 0; }
  long GetFlowCounterType(int*) override { return 0; }
  long GetFlowCounters(IVeltorStatsEngine*, const char*, long flowValue, const char* attribute,
                       const unsigned char*, unsigned int length) override {
    m_log->push_back("monitor:" + std::string(attribute) + ":t=" + std::to_string(flowValue) + ":len=" +
                     std::to_string(length));
    return 0;
  }

 private:
  CallLog* m_log;
};

}  // namespace veltor::flow_test
