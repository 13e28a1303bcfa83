// A script's engine:update_counter(guid, key, meter, value) from a Lua loop into the local stats engine,
// beside the same loop calling an empty C method with the same arguments (the cost of crossing into C).
// Each iteration runs 1000 calls inside one Lua function; items are calls.

#include <benchmark/benchmark.h>

#include <lua.hpp>

#include <memory>
#include <stdexcept>

#include "engine/pipeline/LocalStatsEngine.h"
#include "engine/pluginhost/Datagram.h"
#include "lua/DispatchT.h"
#include "lua/LuaClasses.h"

namespace {

const GUID kHosts = {0x4CD742B1, 0xC1CA, 0x4708, {0xBE, 0x78, 0x0F, 0xCA, 0x2E, 0xB0, 0x1A, 0x86}};
constexpr int kCallsPerRun = 1000;

int Nop(lua_State*) { return 0; }

struct Rig {
  Rig() : L(luaL_newstate()) {
    luaL_openlibs(L);
    RegisterVeltorClasses(L);
    DispatchT::RegisterDefault(L);
    table.AddGuids({kHosts}, CActiveGuidTable::kCounterKind);
    table.ResolveTies();
    datagram = std::make_unique<CXDatagram>(&table);
    datagram->SetWireLength(1514);
    engine.SetDatagram(datagram.get());
    DispatchEngine::Push(L, &engine);
    lua_setglobal(L, "e");
    // The floor: a userdata whose method does nothing.
    lua_newuserdata(L, sizeof(void*));
    lua_newtable(L);
    lua_newtable(L);
    lua_pushcfunction(L, Nop);
    lua_setfield(L, -2, "update_counter");
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "floor");
    if (luaL_dostring(L,
                      "local guid = '{4CD742B1-C1CA-4708-BE78-0FCA2EB01A86}' "
                      "function run(o) for i = 1, 1000 do o:update_counter(guid, '0A.00.00.01', 1, 1514) end end"))
      throw std::runtime_error(lua_tostring(L, -1));
  }
  ~Rig() { lua_close(L); }

  void Run(const char* target) {
    lua_getglobal(L, "run");
    lua_getglobal(L, target);
    if (lua_pcall(L, 1, 0, 0) != 0) throw std::runtime_error(lua_tostring(L, -1));
  }

  lua_State* L;
  CActiveGuidTable table;
  std::unique_ptr<CXDatagram> datagram;
  CLocalStatsEngine engine{nullptr, "bench"};
};

void BM_LuaUpdateCounter(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    rig.Run("e");
    rig.datagram->Meters().Reset();
  }
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}
BENCHMARK(BM_LuaUpdateCounter);

void BM_LuaEmptyCFunction(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.Run("floor");
  state.SetItemsProcessed(state.iterations() * kCallsPerRun);
}
BENCHMARK(BM_LuaEmptyCFunction);

}  // namespace

BENCHMARK_MAIN();
