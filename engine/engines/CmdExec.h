#pragma once
// The execution stage of a meter pipe: runs every record of a slab, in slab order, against the back end's
// traffic database and counts each record family on its "CMDEXEC" page. It neither frees nor reorders
// records (the janitor frees them). Records of group kinds the traffic database does not hold yet are
// counted and passed over.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/messaging/PMSRecords.h"

class CXTrafDB;

namespace veltor::meterpipe {

class CSPipeContext;

class CFilterCmdExec {
 public:
  static constexpr uint8_t kMode = 135;
  enum Stat { TOTAL, OTHERS, CGUSTAT, CGUK, SGUSTAT, SGT, AU, AUK, METRONOME, CUSTEUPD, SGDURU, SGUSTADUR, RGU, AUTCA,
              AUBL, SGSAUXKEY, REDISRELOAD, CGUMX, SGUMX, FTSU, CARDU, FLOWSTATE };
  static const std::vector<const char*>& StatLabels();

  explicit CFilterCmdExec(std::string configFile) : m_configFile(std::move(configFile)) {}
  // The slab context it was given.
  void* operator()(void* item);
  static void Execute(const PMS_BASE* rec, uint64_t* stats, CXTrafDB& trafdb);

 private:
  std::string m_configFile;
};

}  // namespace veltor::meterpipe
