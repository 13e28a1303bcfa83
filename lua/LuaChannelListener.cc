/*
 * Hands channel messages to a Lua function, either one of the listener's own script or the
 * onmessage of a script that another object runs. A message enters at OnChannelMessage and goes
 * straight to Deliver, or waits in the queue until FlushDeferredMessages passes it there. Deliver
 * picks the state, the function reference and the lock to match, filters by subscription and makes
 * the protected call. For a borrowed state, CLuaShadowListener finds the function, builds the
 * listener and registers it; its destructor undoes this and has to run while that state is still
 * open.
 */
#include "lua/LuaChannelListener.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "common/KeyTexts.h"
#include "common/SurgeLog.h"
#include "common/TextUtils.h"
#include "lua/DispatchT.h"
#include "lua/LuaClasses.h"
#include "lua/LuaTable.h"
#include "sdk/VeltorEngine.h"

// The entries fill SShellTexts by position, so their order has to follow the struct. The last two
// put the probing line at INFO and keep onload and onunload errors off the terminal.
const SShellTexts CLuaSurrogateChannelListener::kTexts = {
    "IVeltorChannelListener",
    "Invoked a LUA Surrogate Channel Listener for [CHANNELLISTENER] ",
    "Surrogate channel luaL_dofile Unable to load lua file, see next message ",
    "LUA Plugin probe failed for capability IVeltorChannelListener  ",
    "Capability IVeltorChannelListener   needs : ",
    " Found capability IVeltorChannelListener  ",
    "luaL_dofile surrogate-channel-listener: Unable to load the lua source ",
    true,
    false,
};

void CLuaSurrogateChannelListener::Probe(const CLuaTable& plugin) {
  CLuaTable listener = plugin.t_field("channellistener");
  ReadIdentity(plugin, true);
  CLuaTable id = plugin.t_field("id");
  m_clsid = MiscUtils::ParseGUIDString(id.s_field("clsid"));
}

void CLuaSurrogateChannelListener::Register(lua_State* L) {
  DispatchContainer::Register(L);
  DispatchRE2::Register(L);
  DispatchAC::Register(L);
  DispatchT::RegisterWithContainer(L, m_site);
}

long CLuaSurrogateChannelListener::Attached() {
  VELTLOG(DEBUG) << "channelonload " << static_cast<const void*>(this);
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  try {
    CLuaTable plugin(m_live, "VeltorPlugin");
    CLuaTable listener = plugin.t_field("channellistener");
    listener.push_fn("onchannelmessage");
    // luaL_ref pops the function and keeps it in the registry, so it is not collected and Deliver
    // can fetch it by number.
    m_onMessage = luaL_ref(m_live, LUA_REGISTRYINDEX);
  } catch (const std::exception& e) {
    lua_settop(m_live, 0);
    VELTLOG(ERROR) << "[" << m_fileName << "] channellistener needs an onchannelmessage function : " << e.what() << " "
                   << m_scriptPath;
    return KOVA_E_FAIL;
  }
  return KOVA_S_OK;
}

long CLuaSurrogateChannelListener::DetachSite() {
  if (m_live) VELTLOG(DEBUG) << "channelonunload " << static_cast<const void*>(this);
  // Nothing is delivered to the script once it is detached: its state is closed.
  const long result = Detach(kTexts);
  std::lock_guard<std::recursive_mutex> hold(m_stateLock);
  // The number meant something only in the registry of the closed state; a negative one makes
  // Deliver return early.
  m_onMessage = -1;
  return result;
}

void CLuaSurrogateChannelListener::SetShadowListener(lua_State* L, int reference,
                                                     const std::set<std::string>& subscriptions,
                                                     std::recursive_mutex* lock) {
  if (m_live) {
    VELTLOG(ERROR) << "LuaChannelListener : Cannot set shadow onmessage() listener, native listener already exists";
    return;
  }
  m_shadowState = L;
  if (L) {
    const int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "veltorstate");
    if (lua_istable(L, -1)) {
      lua_getfield(L, -1, "lua_source");
      if (const char* source = lua_tostring(L, -1)) m_shadowName = source;
    }
    lua_settop(L, top);
  }
  m_shadowRef = reference;
  m_shadowLock = lock;
  m_subscriptions = subscriptions;
}

void CLuaSurrogateChannelListener::ClearShadow() {
  if (!m_shadowLock) return;
  // Taking the lock waits for a delivery running on another thread, so none is still inside the
  // state when the members are cleared.
  std::lock_guard<std::recursive_mutex> hold(*m_shadowLock);
  m_shadowState = nullptr;
  m_shadowRef = -1;
}

long CLuaSurrogateChannelListener::OnChannelMessage(const IID& message, unsigned int length, void* payload) {
  // The comma drops Deliver's result: the broadcaster gets KOVA_S_OK even when the script raises
  // an error.
  if (!m_deferred) return Deliver(message, payload, length), KOVA_S_OK;
  // try_push refuses at capacity instead of blocking the broadcasting thread. The payload is
  // copied because it is delivered after this call has returned.
  if (!m_queue.try_push(bmsg_t{message, std::string(static_cast<const char*>(payload), payload ? length : 0)})) {
    ++m_dropped;
    // One line when the queue first refuses; the flush that empties it tells how many went.
    if (!m_dropping.exchange(true))
      VELTLOG(WARN) << "LuaChannelListener : deferred queue full, dropping channel messages for "
                    << ScriptName() << " until its owner flushes";
  }
  return KOVA_S_OK;
}

long CLuaSurrogateChannelListener::FlushDeferredMessages() {
  bmsg_t message;
  while (m_queue.try_pop(message)) Deliver(message.id, message.payload.data(), message.payload.size());
  // m_dropped only grows, so the log gives the difference: with 10 refused in total and 4 reported
  // earlier it says 6, then remembers 10.
  const uint64_t dropped = m_dropped;
  if (dropped != m_droppedReported) {
    VELTLOG(WARN) << "LuaChannelListener : deferred queue full, " << dropped - m_droppedReported
                  << " channel messages dropped for " << ScriptName();
    m_droppedReported = dropped;
  }
  m_dropping = false;
  return KOVA_S_OK;
}

long CLuaSurrogateChannelListener::Deliver(const IID& message, const void* bytes, size_t length) {
  std::recursive_mutex& lock = m_shadowLock && !m_live ? *m_shadowLock : m_stateLock;
  std::lock_guard<std::recursive_mutex> hold(lock);
  lua_State* L = m_live ? m_live : m_shadowState;
  const int reference = m_live ? m_onMessage : m_shadowRef;
  if (!L || reference < 0) return KOVA_S_OK;
  char text[64];
  MiscUtils::FormatUUIDRegistry(message, text, sizeof text);
  if (!m_subscriptions.empty() && !m_subscriptions.count(text)) return KOVA_S_OK;
  const int top = lua_gettop(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, reference);
  lua_pushstring(L, text);
  // Lua copies both strings, so the script may keep them, and the explicit length preserves zero
  // bytes in the payload.
  lua_pushlstring(L, static_cast<const char*>(bytes), bytes ? length : 0);
  if (lua_pcall(L, 2, 0, 0) != 0) {
    const char* error = lua_tostring(L, -1);
    VELTLOG(ERROR) << "lua_pcall : Error calling onchannelmessage  " << m_scriptPath;
    VELTLOG(ERROR) << "Error : " << (error ? error : "");
    if (MiscUtils::HasTTY()) fprintf(stderr, "lua_pcall: %s\n", error ? error : "");
    // Back to the height found on entry, not to 0: a script whose own call led to this broadcast
    // may still have values below.
    lua_settop(L, top);
    return KOVA_E_FAIL;
  }
  lua_settop(L, top);
  return KOVA_S_OK;
}

CLuaShadowListener::CLuaShadowListener(lua_State* L, IVeltorContainer* container, std::recursive_mutex* lock) {
  if (!L) return;
  std::set<std::string> subscriptions;
  {
    std::lock_guard<std::recursive_mutex> hold(*lock);
    const int top = lua_gettop(L);
    lua_getglobal(L, "VeltorPlugin");
    if (!lua_istable(L, -1)) {
      lua_settop(L, top);
      return;
    }
    lua_getfield(L, -1, "onmessage");
    if (!lua_isfunction(L, -1)) {
      lua_settop(L, top);
      return;
    }
    // Taking the reference pops the function, which leaves VeltorPlugin on top for the next
    // lua_getfield.
    m_ref = luaL_ref(L, LUA_REGISTRYINDEX);
    m_state = L;
    m_container = container;
    lua_getfield(L, -1, "message_subscriptions");
    if (lua_istable(L, -1)) {
      CLuaTable list(L, -1);
      try {
        for (size_t i = 1; i <= list.size(); ++i) {
          std::string text = list.s_val(static_cast<int>(i));
          // An exception here or from s_val ends the loop, and the entries inserted before it stay
          // subscribed.
          MiscUtils::ParseGUIDString(text);
          // Deliver looks its formatted id up by exact match, so the entries are brought to one
          // case here.
          std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
          subscriptions.insert(text);
        }
      } catch (const std::exception& e) {
        VELTLOG(ERROR) << "Error : " << e.what();
        if (MiscUtils::HasTTY()) fprintf(stderr, "Error : %s\n", e.what());
      }
    }
    lua_settop(L, top);
  }
  CKovaObject<CLuaSurrogateChannelListener>* object = nullptr;
  if (CKovaObject<CLuaSurrogateChannelListener>::CreateInstance(&object) != KOVA_S_OK) return;
  // The state is set before the listener is registered, so the first broadcast already finds the
  // function.
  object->SetShadowListener(L, m_ref, subscriptions, lock);
  object->QueryInterface(IID_IVeltorChannelListener, reinterpret_cast<void**>(&m_listener));
  int index = -1;
  if (m_container && m_container->AddChannelListener(m_listener, &index) == KOVA_S_OK) m_index = index;
}

CLuaShadowListener::~CLuaShadowListener() {
  if (!m_listener) return;
  // Delivery is cut off first, then the registration goes, and the reference held here is given up
  // last.
  static_cast<CLuaSurrogateChannelListener*>(m_listener)->ClearShadow();
  if (m_state && m_index >= 0) m_container->RemoveChannelListener(m_index);
  m_listener->Release();
}
