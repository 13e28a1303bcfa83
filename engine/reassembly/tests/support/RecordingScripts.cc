#include "engine/reassembly/tests/support/RecordingScripts.h"

#include "engine/reassembly/TCPFlow.h"

namespace veltor::flow_test {

namespace {

using veltor::packetpipe::IScriptResponse;

class ReassScript final : public veltor::packetpipe::IReassScript {
 public:
  ReassScript(ScriptSpec spec, RecordingDiscovery* owner) : m_spec(std::move(spec)), m_owner(owner) {}
  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return nullptr; }
  void ProcessAsyncResponse(IVeltorStatsEngine*, IScriptResponse&) override {}
  void FlushShadowMessages() override { ++m_owner->flushes; }
  bool Filter(IVeltorStatsEngine*, const timeval&, const char*) override {
    Log("filter");
    return m_spec.accepts;
  }
  void OnNewFlow(IVeltorStatsEngine*, const timeval&, const char*) override { Log("onnewflow"); }
  void OnPayload(IVeltorStatsEngine*, CXTCPFlow* flow, int direction, const unsigned char* bytes,
                 uint64_t length) override {
    Log("payload:dir=" + std::to_string(direction) + ":at=" + std::to_string(flow->GetConsumedBytes(direction)) +
        ":" + std::string(reinterpret_cast<const char*>(bytes), length));
  }
  void OnAttribute(IVeltorStatsEngine*, const timeval&, const char*, const char* name,
                   const std::string&) override {
    Log("attr:" + std::string(name));
  }
  void OnTerminateFlow(IVeltorStatsEngine*, const timeval&, const char*) override { Log("onterminateflow"); }

 private:
  void Log(const std::string& what) { m_owner->calls.push_back(what + ":" + m_spec.name); }
  ScriptSpec m_spec;
  RecordingDiscovery* m_owner;
};

class RingScript final : public veltor::packetpipe::IRingScript {
 public:
  RingScript(ScriptSpec spec, RecordingDiscovery* owner) : m_spec(std::move(spec)), m_owner(owner) {}
  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return nullptr; }
  void ProcessAsyncResponse(IVeltorStatsEngine*, IScriptResponse&) override {}
  void FlushShadowMessages() override { ++m_owner->flushes; }
  int Filter(IVeltorStatsEngine*, const timeval&, const char*) override {
    m_owner->calls.push_back("ring-filter:" + m_spec.name);
    return m_spec.ringVerdict;
  }
  int FilterPayload(IVeltorStatsEngine*, CXTCPFlow*, int direction, const unsigned char*, uint64_t length) override {
    m_owner->calls.push_back("ring-payload:" + m_spec.name + ":dir=" + std::to_string(direction) + ":len=" +
                             std::to_string(length));
    return m_spec.payloadVerdict;
  }
  int FilterPayloadUDP(IVeltorStatsEngine*, CXIPFlow*, int direction, const unsigned char*, uint64_t length) override {
    m_owner->calls.push_back("ring-udp:" + m_spec.name + ":dir=" + std::to_string(direction) + ":len=" +
                             std::to_string(length));
    return m_spec.payloadVerdict;
  }

 private:
  ScriptSpec m_spec;
  RecordingDiscovery* m_owner;
};

}  // namespace

RecordingDiscovery::RecordingDiscovery(std::vector<ScriptSpec> reass, std::vector<ScriptSpec> ring)
    : m_reass(std::move(reass)), m_ring(std::move(ring)) {
  veltor::packetpipe::SetFlowScriptDiscovery(this);
}

RecordingDiscovery::~RecordingDiscovery() { veltor::packetpipe::SetFlowScriptDiscovery(nullptr); }

std::vector<std::unique_ptr<veltor::packetpipe::IReassScript>> RecordingDiscovery::FindReassScripts(
    const std::string&, int, IVeltorContainer*) {
  std::vector<std::unique_ptr<veltor::packetpipe::IReassScript>> out;
  for (const ScriptSpec& s : m_reass) out.push_back(std::make_unique<ReassScript>(s, this));
  return out;
}

std::vector<std::unique_ptr<veltor::packetpipe::IRingScript>> RecordingDiscovery::FindRingScripts(
    const std::string&, int, IVeltorContainer*) {
  std::vector<std::unique_ptr<veltor::packetpipe::IRingScript>> out;
  for (const ScriptSpec& s : m_ring) out.push_back(std::make_unique<RingScript>(s, this));
  return out;
}

}  // namespace veltor::flow_test
