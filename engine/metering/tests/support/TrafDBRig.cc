/*
 * Builds an engine and a traffic database on scratch files and stands in for the pipeline that
 * feeds queued records back.
 */
#include "engine/metering/tests/support/TrafDBRig.h"

#include "engine/messaging/PMSBuilders.h"
#include "engine/metering/tests/support/ConfigDb.h"

namespace veltor::test {

// The paths are built from dir, which therefore has to stay declared ahead of them in the class.
TrafDBRig::TrafDBRig(const std::string& rows, const std::string& instanceId, CTrafficStatsEngine::ItemTCAFactory tcas,
                     const std::string& xmlExtra, const std::function<void(CXTrafDB&)>& beforeInit)
    : configDb(dir / "VELTORCONFIG.SQDB"), configFile(dir / "veltorProbeConfig.xml") {
  MakeConfigDb(configDb, rows);
  WriteProbeConfig(configFile, configDb, dir.path(), true, xmlExtra);
  CTrafficStatsEngine::Settings s;
  s.instanceId = instanceId;
  s.configFile = configFile;
  s.dbRoot = dir.path();
  s.flushSocket = sink.socket();
  s.feedbackQueue = &feedback;
  s.itemTCAs = std::move(tcas);
  engine = std::make_unique<CTrafficStatsEngine>(std::move(s));
  trafdb = std::make_unique<CXTrafDB>(engine.get());
  if (beforeInit) beforeInit(*trafdb);
  initialised = trafdb->Init(configDb);
  if (initialised) trafdb->SetFlushWindow(60000);
}

// The queue is popped until it is empty, so a record posted while another executes is handled and
// counted too. The loop frees what it pops.
int TrafDBRig::DrainFeedback() {
  int n = 0;
  PMS_BASE* rec = nullptr;
  while (feedback.try_pop(rec)) {
    trafdb->Execute(rec);
    FreePMS(rec);
    ++n;
  }
  return n;
}

void TrafDBRig::DiscardFeedback() { feedback.FreeAll(); }

}  // namespace veltor::test
