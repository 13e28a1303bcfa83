#include "engine/app/ConfigDBPrimer.h"

#include "common/VeltLogger.h"

namespace {

// The engine cannot talk to the domain's configuration node yet: it runs on the configuration database
// already on disk, as the node last left it.
class CDatabaseOnDisk final : public IConfigDBPrimer {
 public:
  bool PrimePrivileged() override { return Warn(); }
  bool PrimeUnprivileged() override { return Warn(); }

 private:
  static bool Warn() {
    VELTLOG(WARN) << "[PrimedDBFactory]"
                  << "Configuration not downloaded from the domain, using the database on disk";
    return true;
  }
};

}  // namespace

std::unique_ptr<IConfigDBPrimer> MakeConfigDBPrimer(const std::string& /*configFile*/) {
  return std::make_unique<CDatabaseOnDisk>();
}
