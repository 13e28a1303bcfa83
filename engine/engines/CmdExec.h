#pragma once
// The execution stage of a meter pipe: runs every record of a slab, in slab order, against the back end's
// traffic database and counts each record family on its "CMDEXEC" page. It neither frees nor reorders
// records (the janitor frees them). Records of group kinds the traffic database does not hold yet are
// counted and passed over.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"
#include "engine/metering/TrafficDB.h"
#include "engine/pipeline/PipelineContextBase.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::meterpipe {

class CSPipeContext;

class CFilterCmdExec : public newpipe::filter {
 public:
  enum Stat { TOTAL, OTHERS, CGUSTAT, CGUK, SGUSTAT, SGT, AU, AUK, METRONOME, CUSTEUPD, SGDURU, SGUSTADUR, RGU, AUTCA,
              AUBL, SGSAUXKEY, REDISRELOAD, CGUMX, SGUMX, FTSU, CARDU, FLOWSTATE };
  static constexpr const char* kPage = "CMDEXEC";
  static const FilterStatField kFields[];

  explicit CFilterCmdExec(std::string configFile) : newpipe::filter(serial_in_order), m_configFile(std::move(configFile)) {}
  // The slab context it was given.
  void* operator()(void* item) override;
  const char* name() const override { return kPage; }
  // Every record of a slab in order, as the stage runs them.
  static void ExecuteAll(const std::vector<PMS_BASE*>& records, uint64_t* stats, CXTrafDB& trafdb);
  static void Execute(const PMS_BASE* rec, uint64_t* stats, CXTrafDB& trafdb);
  // The same with what LookAhead found for the record.
  static void Execute(const PMS_BASE* rec, uint64_t* stats, CXTrafDB& trafdb, const CXTrafDB::SLookAhead& ahead);

 private:
  std::string m_configFile;
};

}  // namespace veltor::meterpipe
