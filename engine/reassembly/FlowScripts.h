#pragma once
// The seam through which the flow stages call their scripts: reassembly scripts (choose flows, receive each
// direction's contiguous bytes, the flow's attributes and its end) and packet-storage scripts (a verdict
// per flow from its key or its first bytes). The Lua surrogates implement these interfaces and plug a
// discovery in with SetFlowScriptDiscovery; until then no script is found. All calls run on the thread of
// the stage that owns the script; asynchronous work comes back through PopAsyncResponse, deferred channel
// messages through FlushShadowMessages, both at the start of a slab.

#include <sys/time.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CXTCPFlow;
class CXIPFlow;
class CPicoHTTPHeader;
class CXHTTPUserObject;
class IVeltorContainer;
class IVeltorStatsEngine;

namespace veltor::packetpipe {

// A finished asynchronous task of a script, freed by its holder.
class IScriptResponse {
 public:
  virtual ~IScriptResponse() = default;
};

class IPipeScript {
 public:
  virtual ~IPipeScript() = default;
  // The next finished asynchronous response, or null; never blocks.
  virtual std::unique_ptr<IScriptResponse> PopAsyncResponse() = 0;
  // Runs the script's re-entry function for the response with the engine.
  virtual void ProcessAsyncResponse(IVeltorStatsEngine* engine, IScriptResponse& response) = 0;
  // Delivers the script's deferred channel messages in the calling thread.
  virtual void FlushShadowMessages() = 0;
};

class IReassScript : public IPipeScript {
 public:
  // True when the script takes the flow (a script without a filter takes every flow).
  virtual bool Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) = 0;
  virtual void OnNewFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) = 0;
  // The direction's contiguous bytes from its next undelivered byte (the flow tells the stream position).
  virtual void OnPayload(IVeltorStatsEngine* engine, CXTCPFlow* flow, int direction, const unsigned char* bytes,
                         uint64_t length) = 0;
  virtual void OnAttribute(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, const char* name,
                           const std::string& value) = 0;
  virtual void OnTerminateFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) = 0;
};

class IRingScript : public IPipeScript {
 public:
  // Verdicts are packet-store mark bits (0x401 to 0x440), or -1 for none.
  virtual int Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) = 0;
  virtual int FilterPayload(IVeltorStatsEngine* engine, CXTCPFlow* flow, int direction, const unsigned char* bytes,
                            uint64_t length) = 0;
  // `direction` 1 when the datagram comes from the flow's first sender, else 0.
  virtual int FilterPayloadUDP(IVeltorStatsEngine* engine, CXIPFlow* flow, int direction, const unsigned char* payload,
                               uint64_t length) = 0;
};

// Removes extracted files in a script's own worker, after the work that script queued before. Never blocks:
// false when its queue is full, and the caller deletes the file itself.
class IFileRemover {
 public:
  virtual ~IFileRemover() = default;
  virtual bool TryQueueRemove(const std::string& path) = 0;
};

// A file-extraction script: it chooses flows and HTTP objects, sees raw and decoded bytes and receives the
// extracted files. A callback the script lacks answers as documented.
class IFileXScript : public IPipeScript {
 public:
  // True when the script takes the flow (also when it has no filter_flow); false when the call fails.
  virtual bool FilterFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) = 0;
  // True when the script takes the HTTP object of `header` (also without filter); false when it fails.
  virtual bool Filter(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                      const CPicoHTTPHeader& header) = 0;
  // Raw bytes of a direction; `consumed` is the direction's bytes consumed before them.
  virtual void OnPayloadRaw(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey, int direction,
                            int64_t consumed, const unsigned char* bytes, uint64_t length) = 0;
  // A decoded body piece at `offset` of the object's body (no bytes at the object's end). False aborts it.
  virtual bool OnPayloadHttp(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                             const std::string& filePath, CXHTTPUserObject& object, int direction, uint64_t offset,
                             const unsigned char* bytes, uint64_t length) = 0;
  virtual void OnFileHttp(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey,
                          const std::string& filePath, CXHTTPUserObject& object) = 0;
  virtual void OnTerminateFlow(IVeltorStatsEngine* engine, const timeval& ts, const char* flowKey) = 0;
  // Whether the script defines onfile_http, so that bodies are written to files.
  virtual bool WantsFiles() const = 0;
  // The script's file remover, or null (files are then deleted at once).
  virtual IFileRemover* Remover() = 0;
};

// Finds the scripts of one stage instance, in discovery order. `scriptId` is the stage's shard index; the
// scripts are attached to `container`. A script that fails to load is logged and left out; a failure of
// the whole walk throws.
class IFlowScriptDiscovery {
 public:
  virtual ~IFlowScriptDiscovery() = default;
  virtual std::vector<std::unique_ptr<IReassScript>> FindReassScripts(const std::string& configFile, int scriptId,
                                                                      IVeltorContainer* container) = 0;
  virtual std::vector<std::unique_ptr<IRingScript>> FindRingScripts(const std::string& configFile, int scriptId,
                                                                    IVeltorContainer* container) = 0;
  // The file-extraction scripts; none unless a discovery knows them.
  virtual std::vector<std::unique_ptr<IFileXScript>> FindFileXScripts(const std::string& configFile, int scriptId,
                                                                      IVeltorContainer* container) {
    (void)configFile, (void)scriptId, (void)container;
    return {};
  }
};

// The process's discovery (not owned; null finds nothing). Set before the pipelines start.
void SetFlowScriptDiscovery(IFlowScriptDiscovery* discovery);
IFlowScriptDiscovery* FlowScriptDiscovery();

// Runs every pending asynchronous response of each script, then flushes each script's deferred messages.
template <class Script>
void ServiceScripts(const std::vector<std::unique_ptr<Script>>& scripts, IVeltorStatsEngine* engine) {
  for (const auto& script : scripts)
    while (std::unique_ptr<IScriptResponse> response = script->PopAsyncResponse())
      script->ProcessAsyncResponse(engine, *response);
  for (const auto& script : scripts) script->FlushShadowMessages();
}

}  // namespace veltor::packetpipe
