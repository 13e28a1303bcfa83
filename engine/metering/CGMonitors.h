#pragma once
// The counter-group monitors as the flushers call them: the notifications of a group's Lua counter-group
// monitor scripts around its bucket and topper flushes. The Lua surrogate of those scripts implements
// ICGMonitor; each default below is what a script without that callback answers. A group owns its
// monitors in a CLuaMonitors list and every notification visits them front to back, once each.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class ITrafDBOwner;

class ICGMonitor {
 public:
  virtual ~ICGMonitor() = default;

  // Bucket flush of one route (CBucketChainFlusherZMQ).
  virtual void OnBeginFlush(long seconds) { (void)seconds; }
  // Whether the bucket of `key` ending at `time` is to be sent; may rewrite the `count` values first. A
  // failing script answers true, so its group's data still reaches the hub.
  virtual bool FlushFilter(long time, const char* key, int count, int64_t* values) {
    (void)time, (void)key, (void)count, (void)values;
    return true;
  }
  virtual void OnFlush(long time, const char* key, int count, const int64_t* values) {
    (void)time, (void)key, (void)count, (void)values;
  }
  virtual void OnEndFlush() {}

  // Topper flush of one tracker (CXTopTrackerFlusherZMQ); `tableMeter` is the meter, + 128 for a bottom list.
  virtual bool OnBeginTopperFlush(long time, int tableMeter) {
    (void)time, (void)tableMeter;
    return true;
  }
  // Whether the key is to be sent; a failing script answers true.
  virtual bool TopperFlushFilter(const char* key, long value) {
    (void)key, (void)value;
    return true;
  }
  virtual void OnTopperFlush(const char* key, long value) { (void)key, (void)value; }
  virtual void OnEndTopperFlush(int tableMeter) { (void)tableMeter; }

  // The group's own notifications.
  virtual void OnUpdate(const char* key, const timeval& ts, size_t count, const int* meters, const long* values,
                        int meterCount) {
    (void)key, (void)ts, (void)count, (void)meters, (void)values, (void)meterCount;
  }
  virtual void OnNewKey(const char* key, long seconds) { (void)key, (void)seconds; }
  virtual void OnMetronome(long now, long tick, long interval) { (void)now, (void)tick, (void)interval; }
  virtual void OnMessage(const std::string& id, const std::string& text) { (void)id, (void)text; }
  // Runs the re-entry functions of the script's finished asynchronous tasks.
  virtual void DrainAsyncResponses() {}
  // Attached when installed in a group; detached before the group deletes it.
  virtual void AttachSite(ITrafDBOwner* engine) { (void)engine; }
  virtual void DetachSite() {}
  // Whether the monitor was loaded from the script at `path`.
  virtual bool IsSameSource(const std::string& path) const {
    (void)path;
    return false;
  }
};

template <typename Monitor>
class CLuaMonitors {
 public:
  void Add(std::unique_ptr<Monitor> monitor) { m_monitors.push_back(std::move(monitor)); }
  // Takes the monitors for which pred holds out of the list, in order, for the caller to detach and delete.
  template <typename Pred>
  std::vector<std::unique_ptr<Monitor>> RemoveIf(Pred pred) {
    std::vector<std::unique_ptr<Monitor>> removed;
    for (auto it = m_monitors.begin(); it != m_monitors.end();) {
      if (pred(**it)) {
        removed.push_back(std::move(*it));
        it = m_monitors.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }
  // Calls fn on every monitor, front to back.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const auto& m : m_monitors) fn(*m);
  }
  bool empty() const { return m_monitors.empty(); }
  size_t size() const { return m_monitors.size(); }

 private:
  std::vector<std::unique_ptr<Monitor>> m_monitors;
};

using CGMonitorList = CLuaMonitors<ICGMonitor>;
