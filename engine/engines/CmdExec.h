#pragma once
// The execution stage of a meter pipe: runs every record of a slab, in slab order, against the back end's
// traffic database and counts each record family on its "CMDEXEC" page. It neither frees nor reorders
// records (the janitor frees them). Records of group kinds the traffic database does not hold yet are
// counted and passed over.

#include <cstdint>
#include <string>

#include "engine/messaging/PMSRecords.h"
#include "engine/pipeline/PipelineContextBase.h"
#include "engine/pipeline/WorkerGroup.h"

class CXTrafDB;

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
  static void Execute(const PMS_BASE* rec, uint64_t* stats, CXTrafDB& trafdb);

 private:
  std::string m_configFile;
};

}  // namespace veltor::meterpipe
