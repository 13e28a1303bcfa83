/*
 * Defines the meter lists, group tables and identities of four traffic groups, and loads key
 * labels for two of them from text files. The tables are constants that the component classes take
 * as template arguments. LoadInitialData of the link-layer and network-layer classes picks a
 * LabelFileSpec and hands it to LoadLabelFile, which asks the site for the data directory and lets
 * ReadLabels turn lines into AddKeyLabel calls. The label keys must have the same hex form as the
 * keys under which traffic is counted, or a label would belong to a key that gets no data.
 */
#include "plugins/countgroups/LayerGroups.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "plugins/countgroups/CountCommon.h"
#include "plugins/frame/GroupIds.h"

namespace veltor::plugins {

namespace {

// CPIMacStats::Count uses these numbers directly: 0 for a frame's source address, 1 for its
// destination. Renumbering here means changing them there.
const VARDEFS_T kMacMeters[] = {
    {0, RATE_COUNTER, 20, 0, "Xmit", "Transmit", "Bps"},
    {1, RATE_COUNTER, 20, 0, "Recv", "Receive", "Bps"},
};
// CPIMacStats::Count fills both meters in one UpdateCounter2 call: bytes into 0, a count of 1 into
// 1.
const VARDEFS_T kLinkLayerMeters[] = {
    {0, RATE_COUNTER, 10, 0, "bps", "Total", "Bps"},
    {1, RATE_COUNTER, 10, 0, "pps", "Packets", "pps"},
};
const VARDEFS_T kNetworkLayerMeters[] = {
    {0, RATE_COUNTER, 10, 0, "bps", "Total", "Bps"},
    {1, COUNTER, 10, 0, "pkts", "Packets", "pkts"},
    {2, RUNNING_COUNTER, 10, 0, "flows", "Active Flows", "flows"},
    {3, COUNTER, 10, 0, "flows", "Total Flows", "flows"},
    {4, RATE_COUNTER, 10, 0, "Bps", "Into Interface", "Bps"},
    {5, RATE_COUNTER, 10, 0, "Bps", "Outof Interface", "Bps"},
};
const VARDEFS_T kVLANMeters[] = {
    {0, RATE_COUNTER, 20, 0, "bps", "Total bytes/sec", "Bps"},
    {1, RATE_COUNTER, 20, 0, "bps", "Recv-Into-VLAN", "Bps"},
    {2, RATE_COUNTER, 20, 0, "bps", "Xmit-To-VLAN", "Bps"},
};

constexpr char kCountsAggregate[] = "Counts aggregate (protocol independent)  packets/bytes";

// Base 16 with %04lX gives four upper-case digits: a first field of 800 or 0x0800 becomes key
// 0800, the four-digit form that CPIMacStats::Count builds from the frame's type field.
const LabelFileSpec kEthertypes = {&GUID_GROUP_LINK_LAYER,
                                   "Loading default ethertypes ",
                                   "/std-ethertypes.txt",
                                   16,
                                   65535,
                                   "%04lX",
                                   "Create Key : Expecting a number for ethertype",
                                   "Create Key : Expecting protocol number < 65536",
                                   "Error loading ethertypes keys"};
// Base 0 makes the notation matter: 17 and 0x11 both give key 11, while 010 is octal and gives key
// 08.
const LabelFileSpec kProtocols = {&GUID_GROUP_NETWORK_LAYER,
                                  "Loading default ip/ip6 protocols ",
                                  "/std-ip-protocols.txt",
                                  0,
                                  255,
                                  "%02lX",
                                  "Create Key : Expecting a number for protocol",
                                  "Create Key : Expecting protocol number < 256",
                                  "Error loading IP protocols key"};

// Strips spaces at both ends, but not tabs. A text of nothing but spaces returns early, because
// there would be no first or last character to measure from.
std::string StripBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// Reads the file; false when it cannot be opened or the site refuses a label.
bool ReadLabels(IVeltorContainer* site, const LabelFileSpec& spec, const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    TrimLineEnd(&line);
    if (!line.empty() && line[0] == '#') continue;
    std::vector<std::string> fields = SplitFields(line, '|');
    // A description that holds a further '|' makes a fourth field, so its line is dropped without
    // a log entry.
    if (fields.size() != 3) continue;
    for (std::string& field : fields) field = StripBlanks(field);
    const char* text = fields[0].c_str();
    // A sign is no digit: "-1" is no number of either kind.
    const char* digits = text;
    while (std::isspace(static_cast<unsigned char>(*digits))) ++digits;
    // Stays null when a sign was found, since strtoul is then not called. The test below needs
    // both halves: one for that case, one for a field without digits.
    char* end = nullptr;
    const unsigned long number = *digits == '-' || *digits == '+' ? 0 : std::strtoul(digits, &end, spec.base);
    if (!end || end == digits) {
      LogTo(site, kLogError, spec.noNumberLine);
      continue;
    }
    // strtoul saturates at its largest value, which is above either limit.
    if (number > spec.largest) {
      LogTo(site, kLogError, spec.tooLargeLine);
      continue;
    }
    // Large enough because the limit was tested first: at most four hex digits and the NUL.
    char key[8];
    std::snprintf(key, sizeof key, spec.keyFormat, number);
    // A refused label ends the load, unlike a bad line, which is logged and passed over.
    if (site->AddKeyLabel(*spec.group, key, fields[1].c_str(), fields[2].c_str()) != KOVA_S_OK) {
      LogTo(site, kLogError, "Create Key : Failed by container ");
      return false;
    }
  }
  // Also reached when no line gave a label, so an empty file counts as loaded.
  return true;
}

}  // namespace

const GroupTable kMacGroup = {GUID_GROUP_MAC, "Mac", "Traffic per Ethernet MAC", "MACS", true, 20, 60000, 1000, 500,
                              kMacMeters,     2};
const GroupTable kLinkLayerGroup = {GUID_GROUP_LINK_LAYER,
                                    "LinkLayerStats",
                                    "Breakdown of activity at link layer ",
                                    "LINKLAYERS",
                                    false,
                                    kNotImplemented,
                                    60000,
                                    kNotImplemented,
                                    kNotImplemented,
                                    kLinkLayerMeters,
                                    2};
// The closing 6 is the length of kNetworkLayerMeters; a meter added there needs this count raised
// too. The other tables end in the same way.
const GroupTable kNetworkLayerGroup = {GUID_GROUP_NETWORK_LAYER,
                                       "NetworkLayerStats",
                                       "Breakdown of activity at network layer ",
                                       "NWLAYERS",
                                       false,
                                       kNotImplemented,
                                       60000,
                                       kNotImplemented,
                                       kNotImplemented,
                                       kNetworkLayerMeters,
                                       6};
const GroupTable kVLANGroup = {GUID_GROUP_VLAN,
                               "VLANStats",
                               "Per VLAN Activity Monitor",
                               "VLANS",
                               false,
                               kNotImplemented,
                               60000,
                               500,
                               100,
                               kVLANMeters,
                               3};

const GroupComponentId kCGMacId = {"Mac Counter Group", "Support metering of MAC addresses seen", nullptr, nullptr};
const GroupComponentId kCGLinkLayerId = {"LinkLayerStats Statistics", kCountsAggregate,
                                         "Attached site to LinkLayerStats Plugin", nullptr};
const GroupComponentId kCGNetworkLayerId = {"NetworkLayerStats Statistics", kCountsAggregate,
                                            "Attached site to NetworkLayerStats Plugin", nullptr};
const GroupComponentId kCGVLANId = {"VLAN Statistics", "Per VLAN Metering", "Attached site to VLANStats Plugin",
                                    "Detached from VLANStats Plugin"};

long LoadLabelFile(IVeltorContainer* site, const LabelFileSpec& spec) {
  LogTo(site, kLogInfo, spec.startLine);
  char* directory = nullptr;
  bool loaded = false;
  // A failed call, a null directory and a failed read all leave `loaded` false and end in the same
  // failure line.
  if (site && site->GetPluginsDataDirectory(&directory) == KOVA_S_OK && directory)
    loaded = ReadLabels(site, spec, std::string(directory) + spec.fileName);
  // The buffer is this function's to free, even if the call set it and then failed; delete[] on
  // null does nothing.
  delete[] directory;
  if (loaded) return KOVA_S_OK;
  LogTo(site, kLogError, spec.failureLine);
  return KOVA_E_FAIL;
}

long CPICGLinkLayer::LoadInitialData(IVeltorContainer* site) { return LoadLabelFile(site, kEthertypes); }

long CPICGNetworkLayer::LoadInitialData(IVeltorContainer* site) { return LoadLabelFile(site, kProtocols); }

}  // namespace veltor::plugins
