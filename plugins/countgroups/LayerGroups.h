#pragma once
// Definitions of the groups the MAC, host and flow-export meters fill: "Mac", "LinkLayerStats" and
// "NetworkLayerStats" (with labels from the data directory's ethertype and protocol files) and "VLANStats".

#include <string>

#include "plugins/frame/GroupComponent.h"

namespace veltor::plugins {

extern const GroupTable kMacGroup, kLinkLayerGroup, kNetworkLayerGroup, kVLANGroup;
extern const GroupComponentId kCGMacId, kCGLinkLayerId, kCGNetworkLayerId, kCGVLANId;

// How one label file is read: "number | label | description" lines.
struct LabelFileSpec {
  const IID* group;
  const char* startLine;
  const char* fileName;  // appended to the data directory, with its '/'
  int base;              // 16, or 0 for C notation (decimal, 0x hexadecimal, leading 0 octal)
  unsigned long largest;
  const char* keyFormat;
  const char* noNumberLine;
  const char* tooLargeLine;
  const char* failureLine;
};
// Writes the file's labels through the site; KOVA_E_FAIL when the file cannot be read or the site refuses a
// label (labels written before stay).
long LoadLabelFile(IVeltorContainer* site, const LabelFileSpec& spec);

class CPICGMac : public CPIGroupComponent<kMacGroup, kCGMacId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGMac, kMacGroup)
};

class CPICGLinkLayer : public CPIGroupComponent<kLinkLayerGroup, kCGLinkLayerId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGLinkLayer, kLinkLayerGroup)
  long LoadInitialData(IVeltorContainer* site) override;
};

class CPICGNetworkLayer : public CPIGroupComponent<kNetworkLayerGroup, kCGNetworkLayerId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGNetworkLayer, kNetworkLayerGroup)
  long LoadInitialData(IVeltorContainer* site) override;
};

class CPICGVLAN : public CPIGroupComponent<kVLANGroup, kCGVLANId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGVLAN, kVLANGroup)
};

}  // namespace veltor::plugins
