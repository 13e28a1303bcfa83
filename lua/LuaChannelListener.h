#pragma once
// A Lua script as a channel listener. Native mode: a script with VeltorPlugin.channellistener is a plug-in
// of its own whose onchannelmessage(id, payload) gets every broadcast of its plug-in context. Shadow mode:
// a script of another kind that defines VeltorPlugin.onmessage gets a CLuaShadowListener, which registers a
// listener with the script's container that calls onmessage in the script's own state.
//
// Delivery is immediate, on the broadcasting thread, or deferred: copies are queued and delivered by
// FlushDeferredMessages on the owner's thread; the queue is bounded and what it refuses is counted. A delivery holds the state's lock, so concurrent broadcasts
// and the owner's own calls on a shared state do not overlap; the lock is recursive, so a script whose call
// leads to a broadcast on the same thread reaches its own listener.

#include <tbb/concurrent_queue.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "lua/LuaComponentShell.h"

class CLuaSurrogateChannelListener;

namespace veltor::lua {
using CLuaChannelListenerShell = CLuaComponentShell<CLuaSurrogateChannelListener, IVeltorChannelListener>;
}

class CLuaSurrogateChannelListener : public veltor::lua::CLuaChannelListenerShell {
 public:
  BEGIN_KOVA_MAP(CLuaSurrogateChannelListener)
  KOVA_INTERFACE_ENTRY(IVeltorScriptProxy)
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)
  KOVA_INTERFACE_ENTRY(IVeltorChannelListener)
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)
  END_KOVA_MAP()

  static const SShellTexts kTexts;

  struct bmsg_t {
    IID id;
    std::string payload;
  };

  long GetScriptCLSID(IID* clsid) override {
    if (!clsid) return KOVA_E_POINTER;
    *clsid = m_clsid;
    return KOVA_S_OK;
  }
  long DetachSite() override;

  long OnChannelMessage(const IID& message, unsigned int length, void* payload) override;
  long FlushDeferredMessages() override;
  long SetDeferredMode(bool on) override {
    m_deferred = on;
    return KOVA_S_OK;
  }

  // Shadow mode over a host's state: `lock` guards that state. Refused (ERROR) when the object holds a
  // script of its own.
  void SetShadowListener(lua_State* L, int reference, const std::set<std::string>& subscriptions,
                         std::recursive_mutex* lock);
  // The host's state is about to close: nothing is delivered from now on.
  void ClearShadow();
  // Deferred messages refused because the queue held kDeferredCapacity already.
  uint64_t DroppedMessages() const { return m_dropped; }
  static constexpr std::ptrdiff_t kDeferredCapacity = 4096;

  void Probe(const CLuaTable& plugin);
  void Register(lua_State* L);
  long Attached();

 private:
  long Deliver(const IID& message, const void* bytes, size_t length);
  // The script heard: its path, or the host script's file name in shadow mode.
  const std::string& ScriptName() const { return m_live ? m_scriptPath : m_shadowName; }

  IID m_clsid = GUID_NULL;
  int m_onMessage = -1;
  lua_State* m_shadowState = nullptr;
  int m_shadowRef = -1;
  std::string m_shadowName;
  std::recursive_mutex* m_shadowLock = nullptr;
  std::set<std::string> m_subscriptions;
  std::atomic<bool> m_deferred{false};
  std::atomic<uint64_t> m_dropped{0};
  std::atomic<bool> m_dropping{false};  // refused since the last flush; the next refusal is not logged
  uint64_t m_droppedReported = 0;  // owner thread only
  tbb::concurrent_bounded_queue<bmsg_t> m_queue = BoundedQueue();

  static tbb::concurrent_bounded_queue<bmsg_t> BoundedQueue() {
    tbb::concurrent_bounded_queue<bmsg_t> queue;
    queue.set_capacity(kDeferredCapacity);
    return queue;
  }
};

// The shadow listener of one live script state: registered with the container when the script defines
// VeltorPlugin.onmessage, unregistered and released when this object goes (before the state closes).
class CLuaShadowListener {
 public:
  CLuaShadowListener(lua_State* L, IVeltorContainer* container, std::recursive_mutex* lock);
  ~CLuaShadowListener();
  CLuaShadowListener(const CLuaShadowListener&) = delete;
  CLuaShadowListener& operator=(const CLuaShadowListener&) = delete;

  IVeltorChannelListener* listener() const { return m_listener; }
  int index() const { return m_index; }

 private:
  IVeltorContainer* m_container = nullptr;
  IVeltorChannelListener* m_listener = nullptr;
  lua_State* m_state = nullptr;
  int m_ref = -1;
  int m_index = -1;
};
