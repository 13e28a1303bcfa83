#include "engine/engines/HubBackendPoints.h"

namespace {

// No domain client yet: no hub can be asked, so none is known.
class CUnlinkedHub final : public IHubBackendPoints {
 public:
  std::vector<std::string> GetHubBackendPoints(const std::string&) const override { return {}; }
  std::vector<std::string> GetHAPairHubBackendPoints(const std::string&) const override { return {}; }
};

}  // namespace

const IHubBackendPoints& DefaultHubBackendPoints() {
  static const CUnlinkedHub source;
  return source;
}
