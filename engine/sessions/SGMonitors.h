#pragma once
// The session-group monitors as the group calls them: the notifications of its Lua session-group monitor
// scripts. The Lua surrogate implements ISGMonitor; each default is what a script without that callback
// answers. A group keeps them in a CLuaMonitors list (engine/metering/CGMonitors.h), front to back.

#include <string>

#include "engine/metering/CGMonitors.h"

class ITrafDBOwner;
class CXSessItem;

class ISGMonitor {
 public:
  virtual ~ISGMonitor() = default;
  virtual void OnNewFlow(CXSessItem& flow) { (void)flow; }
  virtual void OnUpdate(CXSessItem& flow) { (void)flow; }
  virtual void OnTerminate(CXSessItem& flow) { (void)flow; }
  virtual void OnMetronome(long now, long tick, long interval) { (void)now, (void)tick, (void)interval; }
  virtual void OnMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  virtual void DrainAsyncResponses() {}
  virtual void OnBeginFlush(long seconds) { (void)seconds; }
  // Whether the script defines a flush filter; only then is FlushFilter asked.
  virtual bool HasFlushFilter() const { return false; }
  // Whether the flow is written; a failing script answers true, so the item is still sent.
  virtual bool FlushFilter(CXSessItem& flow) {
    (void)flow;
    return true;
  }
  virtual void OnFlush(CXSessItem& flow) { (void)flow; }
  virtual void OnEndFlush() {}
  virtual void AttachSite(ITrafDBOwner* engine) { (void)engine; }
  virtual void DetachSite() {}
  virtual bool IsSameSource(const std::string& path) const {
    (void)path;
    return false;
  }
};

using SGMonitorList = CLuaMonitors<ISGMonitor>;
