#pragma once
// The monitors of the resource and full-text-search groups as the groups call them: the notifications of
// their Lua monitor scripts, one interface per item type. The Lua surrogates implement them; each default is
// what a script without that callback answers (a flush filter passes every item). An item is lent to the
// script for the call only.

#include <string>

#include "engine/metering/CGMonitors.h"

class ITrafDBOwner;

template <typename Item>
class IItemMonitor {
 public:
  virtual ~IItemMonitor() = default;
  // A new item of the group (the script's onnewresource or onnewfts).
  virtual void OnNewItem(Item& item) { (void)item; }
  virtual void OnMetronome(long now, long tick, long interval) { (void)now, (void)tick, (void)interval; }
  virtual void OnMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  virtual void DrainAsyncResponses() {}
  virtual void OnBeginFlush(long seconds) { (void)seconds; }
  // Whether the item is sent; a failing script answers true.
  virtual bool FlushFilter(Item& item) {
    (void)item;
    return true;
  }
  virtual void OnFlush(Item& item) { (void)item; }
  virtual void OnEndFlush(long seconds) { (void)seconds; }
  virtual void AttachSite(ITrafDBOwner* engine) { (void)engine; }
  virtual void DetachSite() {}
  virtual bool IsSameSource(const std::string& path) const {
    (void)path;
    return false;
  }
};

// Whether the flush sends `item`: without monitors always; otherwise every monitor is asked (even after a
// true answer) and the answers are ORed, and a passing item is shown to every monitor's OnFlush first.
template <typename Monitors, typename Item>
bool FlushPasses(const Monitors& monitors, Item& item) {
  if (monitors.empty()) return true;
  bool pass = false;
  monitors.ForEach([&](auto& m) { pass = m.FlushFilter(item) || pass; });
  if (pass) monitors.ForEach([&](auto& m) { m.OnFlush(item); });
  return pass;
}
