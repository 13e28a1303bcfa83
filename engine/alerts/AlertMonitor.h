#pragma once
// The alert-group monitors as the group calls them: the notifications of its Lua alert monitor scripts. The
// Lua surrogate implements IAlertMonitor; each default is what a script without that callback answers (a
// flush filter passes every item). A group owns its monitors in install order and calls them front to back;
// an item is lent to the script for the call only.

#include <string>

#include "engine/metering/CGMonitors.h"

class ITrafDBOwner;
class CXAlertItem;

class IAlertMonitor {
 public:
  virtual ~IAlertMonitor() = default;
  virtual void OnNewAlert(CXAlertItem& item) { (void)item; }
  virtual void OnMetronome(long now, long tick, long interval) { (void)now, (void)tick, (void)interval; }
  virtual void OnMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  virtual void OnBeginFlush(long seconds) { (void)seconds; }
  // Whether the item is sent; a failing script answers true.
  virtual bool FlushFilter(CXAlertItem& item) {
    (void)item;
    return true;
  }
  virtual void OnFlush(CXAlertItem& item) { (void)item; }
  virtual void OnEndFlush(long seconds) { (void)seconds; }
  virtual void AttachSite(ITrafDBOwner* engine) { (void)engine; }
  virtual void DetachSite() {}
  virtual bool IsSameSource(const std::string& path) const {
    (void)path;
    return false;
  }
};

using AlertMonitorList = CLuaMonitors<IAlertMonitor>;
