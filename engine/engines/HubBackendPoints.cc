#include "engine/engines/HubBackendPoints.h"

#include "engine/hublink/HubEndpoints.h"

namespace {

// The hub's endpoints as the node agent reports them (Domain client, hub link).
class CDomainHub final : public IHubBackendPoints {
 public:
  std::vector<std::string> GetHubBackendPoints(const std::string& configFile) const override {
    return veltor::hublink::GetHubBackendPoints(configFile);
  }
  std::vector<std::string> GetHAPairHubBackendPoints(const std::string& configFile) const override {
    return veltor::hublink::GetHAPairHubBackendPoints(configFile);
  }
};

}  // namespace

const IHubBackendPoints& DefaultHubBackendPoints() {
  static const CDomainHub source;
  return source;
}
