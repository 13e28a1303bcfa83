#pragma once
// The Lua scripts of the file-extraction stage (VeltorPlugin.filex_monitor: filter_flow, filter,
// onpayload_raw, onpayload_http, onfile_http, onterminateflow) and the HTTP header class their callbacks
// get ("Veltor.PicoHTTPHeader.Prototype", global picohttp). For a multipart POST body the surrogate cuts
// the first part out into a file of its own, hands it to onfile_http and then has its own worker remove it,
// after what the script queued during that call.

#include <lua.hpp>

#include <memory>
#include <string>

#include "engine/reassembly/FlowScripts.h"
#include "engine/reassembly/LuaFlowScripts.h"

class CPicoHTTPHeader;

struct DispatchPicoHTTPHeader {
  static constexpr const char* kMetatable = "Veltor.PicoHTTPHeader.Prototype";
  static void Register(lua_State* L);
  // A borrowed header: valid only while the callback that got it runs. A null header makes an object whose
  // methods raise "calling method on nil http header".
  static void Push(lua_State* L, const CPicoHTTPHeader* header);
};

namespace veltor::packetpipe {

class CLuaSurrogateFileX final : public CLuaFlowScript, public IFileXScript, public IFileRemover {
 public:
  // Throws std::invalid_argument "Not a Filter LuaSurrogate" without VeltorPlugin.filex_monitor.
  CLuaSurrogateFileX(const std::string& scriptPath, const std::string& searchPath, int stage);
  ~CLuaSurrogateFileX() override;
  bool AttachSite(IVeltorContainer* container);
  bool DetachSite();
  void DisableCalls() override;

  bool FilterFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) override;
  bool Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
              const CPicoHTTPHeader& header) override;
  void OnPayloadRaw(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, int direction,
                    int64_t consumed, const unsigned char* bytes, uint64_t length) override;
  bool OnPayloadHttp(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, const std::string& filePath,
                     CXHTTPUserObject& object, int direction, uint64_t offset, const unsigned char* bytes,
                     uint64_t length) override;
  void OnFileHttp(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, const std::string& filePath,
                  CXHTTPUserObject& object) override {
    OnFileHTTP(engine, ts, flowKey, filePath, object);
  }
  // onfile_http for the file, then the multipart cut. False when a call of onfile_http failed.
  bool OnFileHTTP(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, const std::string& filePath,
                  CXHTTPUserObject& object);
  void OnTerminateFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) override;
  bool WantsFiles() const override { return m_onFile >= 0; }
  IFileRemover* Remover() override { return this; }
  bool TryQueueRemove(const std::string& path) override;

  std::unique_ptr<IScriptResponse> PopAsyncResponse() override { return PopScriptResponse(); }
  void ProcessAsyncResponse(IVeltorStatsEngine* engine, IScriptResponse& response) override {
    ProcessScriptResponse(engine, response);
  }
  void FlushShadowMessages() override { CLuaSurrogateBase::FlushShadowMessages(); }

 private:
  bool CallOnFile(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, const std::string& path,
                  const CXHTTPUserObject& object, uint64_t length, bool partial);
  // The first part of a multipart POST body into "<path>_mp" or "<path>_<file name>"; empty when the body
  // is not one or the cut cannot be made.
  std::string CutFirstPart(const std::string& path, const CPicoHTTPHeader& header, uint64_t* size);

  int m_filterFlow = -1, m_filter = -1, m_onFile = -1, m_payloadRaw = -1, m_payloadHttp = -1, m_terminate = -1;
};

}  // namespace veltor::packetpipe
