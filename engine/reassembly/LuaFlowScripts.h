#pragma once
// The Lua scripts of the flow stages: reassembly handlers (VeltorPlugin.reassembly_handler: filter,
// onnewflow, onpayload, onterminateflow, onattribute) and packet-storage scripts (VeltorPlugin.packet_storage:
// filter, filter_payload, whose results 0..6 become the packet-store marks 0x401..0x440), and the discovery
// that loads them for each stage instance from the context's Lua directories.

#include <memory>
#include <string>
#include <vector>

#include "engine/reassembly/FlowScripts.h"
#include "lua/LuaSurrogateBase.h"

namespace veltor::packetpipe {

// What both kinds share: the script's asynchronous results and deferred channel messages.
class CLuaFlowScript : public CLuaSurrogateBase {
 public:
  std::unique_ptr<IScriptResponse> PopScriptResponse();
  void ProcessScriptResponse(IVeltorStatsEngine* engine, IScriptResponse& response);

 protected:
  CLuaFlowScript(const std::string& scriptPath, const std::string& searchPath, int stage)
      : CLuaSurrogateBase(scriptPath, searchPath, stage) {}
  // Base_DiscoverCap for scripts whose VeltorPlugin has the sub-table `kind`.
  bool DiscoverKind(const char* kind);
  // Pushes the function of `reference`, then the engine object, the seconds of `ts` and the flow-key object.
  void PushCall(int reference, IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey);
  // Runs the pushed call of `nargs` arguments and reads its boolean answer: false when the call fails or
  // answers another type (then reported with `error`).
  bool CallForBoolean(int nargs, const char* error);
};

class CLuaSurrogateReass final : public CLuaFlowScript, public IReassScript {
 public:
  // Throws std::invalid_argument "Not a Filter Reass LuaSurrogate" without VeltorPlugin.reassembly_handler.
  CLuaSurrogateReass(const std::string& scriptPath, const std::string& searchPath, int stage);
  ~CLuaSurrogateReass() override;
  bool AttachSite(IVeltorContainer* container);
  bool DetachSite();
  void DisableCalls() override;

  bool Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) override;
  void OnNewFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) override;
  void OnPayload(IVeltorStatsEngine* engine, CXTCPFlow* flow, int direction, const unsigned char* bytes,
                 uint64_t length) override;
  void OnAttribute(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, const char* name,
                   const std::string& value) override;
  void OnTerminateFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) override;

  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return PopScriptResponse(); }
  void ProcessAsyncResponse(IVeltorStatsEngine* engine, IScriptResponse& response) override {
    ProcessScriptResponse(engine, response);
  }
  void FlushShadowMessages() override { CLuaSurrogateBase::FlushShadowMessages(); }

 private:
  int m_payload = -1, m_newFlow = -1, m_terminate = -1, m_attribute = -1, m_filter = -1;
};

class CLuaSurrogateRing final : public CLuaFlowScript, public IRingScript {
 public:
  // Throws std::invalid_argument "Not a Filter Ring LuaSurrogate" without VeltorPlugin.packet_storage.
  CLuaSurrogateRing(const std::string& scriptPath, const std::string& searchPath, int stage);
  ~CLuaSurrogateRing() override;
  bool AttachSite(IVeltorContainer* container);
  bool DetachSite();
  void DisableCalls() override;

  // The mark of a result 0..6 (0x400 | 1 << n), else -1: no decision (absent, failed, -1, out of range).
  int Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) override;
  int FilterPayload(IVeltorStatsEngine* engine, CXTCPFlow* flow, int direction, const unsigned char* bytes,
                    uint64_t length) override;
  int FilterPayloadUDP(IVeltorStatsEngine* engine, CXIPFlow* flow, int direction, const unsigned char* payload,
                       uint64_t length) override;

  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return PopScriptResponse(); }
  void ProcessAsyncResponse(IVeltorStatsEngine* engine, IScriptResponse& response) override {
    ProcessScriptResponse(engine, response);
  }
  void FlushShadowMessages() override { CLuaSurrogateBase::FlushShadowMessages(); }

 private:
  int CallPayload(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, int direction,
                  uint64_t seekpos, const unsigned char* bytes, uint64_t length);
  int ReadMark(const char* callback);

  int m_filter = -1, m_payload = -1;
};

// Loads the reassembly, packet-storage and file-extraction scripts of the context's Lua directories for each stage instance.
class CLuaFlowScriptDiscovery final : public IFlowScriptDiscovery {
 public:
  std::vector<std::unique_ptr<IReassScript>> FindReassScripts(const std::string& configFile, int scriptId,
                                                              IVeltorContainer* container) override;
  std::vector<std::unique_ptr<IRingScript>> FindRingScripts(const std::string& configFile, int scriptId,
                                                            IVeltorContainer* container) override;
  std::vector<std::unique_ptr<IFileXScript>> FindFileXScripts(const std::string& configFile, int scriptId,
                                                              IVeltorContainer* container) override;
};

// Makes the flow stages of the process find their scripts in the context's Lua directories: every program
// whose pipelines hold those stages (the engine and its tool builds) calls it before they start.
void UseLuaFlowScripts();

}  // namespace veltor::packetpipe
