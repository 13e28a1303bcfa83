#pragma once
// The item objects of back-end monitor scripts: a flow ("Veltor.SessItem.Prototype"), an alert
// ("Veltor.AlertItem.Prototype"), a resource ("Veltor.ResourceItem.Prototype"), a full-text document
// ("Veltor.FTSItem.Prototype") and a counter item ("Veltor.CounterItem.Prototype"). Each object holds the
// engine's item without owning it and is valid only during the callback that received it. All but the
// counter item are published as the global `sess`, the counter item as `counteritem`; a monitor kind
// registers one of them per state.

#include <lua.hpp>

class CXSessItem;
class CXAlertItem;
class CXCounterItem;
class CXResourceItem;
class CXFTSItem;

struct DispatchSessItem {
  static constexpr const char* kMetatable = "Veltor.SessItem.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, CXSessItem* item);
};

struct DispatchAlertItem {
  static constexpr const char* kMetatable = "Veltor.AlertItem.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, CXAlertItem* item);
};

struct DispatchResourceItem {
  static constexpr const char* kMetatable = "Veltor.ResourceItem.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, CXResourceItem* item);
};

struct DispatchFTSItem {
  static constexpr const char* kMetatable = "Veltor.FTSItem.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, CXFTSItem* item);
};

struct DispatchCounterItem {
  static constexpr const char* kMetatable = "Veltor.CounterItem.Prototype";
  static void Register(lua_State* L);
  static void Push(lua_State* L, CXCounterItem* item);
};
