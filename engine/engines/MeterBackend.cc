/*
 * Adapts a traffic stats engine to the interface a meter pipe drives: the factory builds one
 * adapter per call, and the adapter forwards to the engine it holds by value.
 */
#include "engine/engines/MeterBackend.h"

#include <stdexcept>

#include "engine/engines/TrafficStatsEngine.h"

namespace {

class CTrafficStatsBackend final : public IMeterBackend {
 public:
  CTrafficStatsBackend(const std::string& id, CPMSQueue* feedback) : m_engine(id, feedback) {
    // TrafDB() dereferences this pointer without a check, so a null must stop construction here;
    // the throw also destroys the already built m_engine.
    if (m_engine.TrafDB() == nullptr) throw std::domain_error("back-end engine " + id + " has no traffic database");
  }
  CXTrafDB& TrafDB() override { return *m_engine.TrafDB(); }
  void SetFinalFlush() override { m_engine.SetFinalFlush(); }
  bool FinalFlush() const override { return m_engine.FinalFlush(); }
  void SetInputEnded() override { m_engine.SetInputEnded(); }
  void SetFlushDue(const timeval& due) override { m_engine.SetFlushDue(due); }

 private:
  CTrafficStatsEngine m_engine;
};

}  // namespace

MeterBackendFactory TrafficStatsBackends() {
  // The traffic stats engine reads the process's configuration file, which is the engine's.
  return [](const std::string& /*configFile*/, const std::string& id, CPMSQueue* feedback) -> std::unique_ptr<IMeterBackend> {
    // An exception from the constructor passes through to the factory's caller.
    return std::make_unique<CTrafficStatsBackend>(id, feedback);
  };
}
