#pragma once
// A Lua flow-tracker script as the script tracker drives it; the back-end Lua host provides the
// implementation. Called only on the thread of the session group's back-end engine.

#include <cstdint>
#include <string>

class CXSessItem;

class IFlowTrackerScript {
 public:
  virtual ~IFlowTrackerScript() = default;
  // Whether the script was loaded from `path` (same length, same bytes).
  virtual bool IsSameSource(const std::string& path) const = 0;
  // The script's getmetric of the flow, a Lua number; the tracker truncates it toward zero.
  virtual double GetMetric(CXSessItem* flow) = 0;
  virtual void OnBeginFlush(int64_t flushSecs) = 0;
  virtual void OnEndFlush() = 0;
  virtual void OnMetronome(int64_t a, int64_t b, int64_t c) = 0;
  virtual void OnMessage(const std::string& id, const std::string& text) = 0;
  // Runs the script's onunload and stops its workers; called once, before the script is deleted.
  virtual void DetachSite() = 0;
};
