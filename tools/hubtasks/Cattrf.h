#pragma once
// Packing of the traffic-interval stores of the slices the flush daemon has left: each store's interval
// files go into its "combined.blki", which readers prefer to them.

#include <string>

namespace veltor::hubtasks {

constexpr const char* kCattrfTag = "[CATTRF]     ";
// Where a store is packed before the synced file is renamed into place, so that a killed run never leaves a
// partial "combined.blki" that readers would take for the whole store.
constexpr const char* kCombinedTemp = "combined.blki.tmp";

// Packs one store directory unless it is packed already or has no closed interval yet; throws std::exception
// on failure, leaving the interval files and no packed file.
void PackStore(const std::string& storeDir, bool verbose);

// The whole task after its lock: every slice of the catalogue under `trafficRoot`, newest first.
void PackSlices(const std::string& trafficRoot, bool verbose);

}  // namespace veltor::hubtasks
