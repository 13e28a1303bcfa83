#pragma once
// The engine object of back-end scripts, "Veltor.DBEngine.Prototype" (also the global `dbengine`): what a
// monitor script reaches of its back-end engine. Every writing method builds pipeline records and posts them
// without blocking into the engine's feedback queue, from which the packet pipeline routes each to the back
// end that owns its key; a full queue drops the record (the queue wrapper counts it). Records carry a zero
// time stamp, which the feedback stage replaces by its slab's time. Methods that need a packet or flow of
// the front end fail with "ERR_NOTAVAIL: ...". Used on the engine's meter-pipe thread only.

#include <lua.hpp>

#include <ctime>
#include <string>

struct CNBQueue;
class CTrafficStatsEngine;

// What the engine object uses of its engine.
class ILuaDBEngine {
 public:
  virtual ~ILuaDBEngine() = default;
  virtual const std::string& InstanceId() const = 0;
  // "ZYDASurgeConfig/App/DBRoot" as the engine read it.
  virtual const std::string& DBRoot() const = 0;
  virtual CNBQueue& Feedback() = 0;
  // The start of the traffic database's current flush window in seconds; 0 before the first flush.
  virtual time_t FlushWindowStart() const = 0;
};

class CXTrafDB;

// The engine object over a back-end stats engine (which outlives its scripts) and its traffic database
// (the engine's own unless another is given).
class CTrafficStatsEngineSite : public ILuaDBEngine {
 public:
  explicit CTrafficStatsEngineSite(CTrafficStatsEngine& engine, CXTrafDB* db = nullptr) : m_engine(engine), m_db(db) {}
  const std::string& InstanceId() const override;
  const std::string& DBRoot() const override;
  CNBQueue& Feedback() override;
  time_t FlushWindowStart() const override;

 private:
  CTrafficStatsEngine& m_engine;
  CXTrafDB* m_db;
};

struct DispatchDBEngine {
  static constexpr const char* kMetatable = "Veltor.DBEngine.Prototype";
  // Once per state (again is harmless); stack unchanged.
  static void Register(lua_State* L);
  // One object over `engine` (not owned), left on the stack.
  static void Push(lua_State* L, ILuaDBEngine* engine);
};
