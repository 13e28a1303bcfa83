/*
 * Builds a CPrimedDBFactory and hands its ownership over as the interface.
 */
#include "engine/engines/ConfigDBPrimer.h"

#include "engine/engines/PrimedDBFactory.h"

std::unique_ptr<IConfigDBPrimer> MakeConfigDBPrimer(const std::string& configFile) {
  return std::make_unique<CPrimedDBFactory>(configFile);
}
