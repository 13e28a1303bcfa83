/*
 * Holds the tables and identities of the branch, organisation and MPLS groups, and two small
 * meters. The cooked-capture meter needs nothing but the engine: it books every frame under one
 * fixed key. The MPLS meter keeps the site between AttachSite and DetachSite for logging, while
 * its Count works from the layer's bytes alone and turns the first label entry into a five-digit
 * hex key. Neither meter samples or reads a policy, so their counts need no scaling.
 */
#include "plugins/countgroups/RemoteOffice.h"

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

const VARDEFS_T kBranchMeters[] = {
    {0, RATE_COUNTER, 100, 0, "bps", "Total", "Bps"},
    {1, RATE_COUNTER, 100, 0, "bps", "Into Branch", "Bps"},
    {2, RATE_COUNTER, 100, 0, "bps", "Out of Branch", "Bps"},
    {3, COUNTER, 100, 0, "alerts", "Alerts", "Alerts"},
};
// Same numbers, units and order as kBranchMeters, with the organisation in place of the branch.
const VARDEFS_T kOrgMeters[] = {
    {0, RATE_COUNTER, 100, 0, "bps", "Total", "Bps"},
    {1, RATE_COUNTER, 100, 0, "bps", "Into Org", "Bps"},
    {2, RATE_COUNTER, 100, 0, "bps", "Out of Org", "Bps"},
    {3, COUNTER, 100, 0, "alerts", "Alerts", "Alerts"},
};
const VARDEFS_T kMPLSMeters[] = {
    {0, RATE_COUNTER, 50, 0, "bps", "Total bytes/sec", "Bps"},
};

}  // namespace

// The closing 4 is the length of kBranchMeters and must change with it.
const GroupTable kROBranchGroup = {GUID_GROUP_RO_BRANCH,
                                   "Remote Office",
                                   "Per remote office branch monitor",
                                   "ROS",
                                   false,
                                   kNotImplemented,
                                   60000,
                                   500,
                                   100,
                                   kBranchMeters,
                                   4};
const GroupTable kROOrgGroup = {GUID_GROUP_RO_ORG,
                                "Organization",
                                "Per remote office org",
                                "RORGS",
                                false,
                                kNotImplemented,
                                60000,
                                500,
                                100,
                                kOrgMeters,
                                4};
const GroupTable kMPLSGroup = {GUID_GROUP_MPLS,
                               "MPLSStats",
                               "Per MPLS Activity Monitor",
                               "MPLS",
                               false,
                               kNotImplemented,
                               60000,
                               500,
                               100,
                               kMPLSMeters,
                               1};
const GroupComponentId kROBranchId = {"ROff", "Remote office", "Attached site to Remote office plugin ", nullptr};
const GroupComponentId kROOrgId = {"ROrgs", "Organizations", "Attached site to Remote office org plugin ", nullptr};
const CounterIdentity kLxSLLStatsId = {&UPID_LINUX_SLL, "Linux SLL (Cooked) Layer Statistics",
                                       "Updates agg for linux cooked "};
const CounterIdentity kMPLSId = {&UPID_MPLS, "MPLS Labels", "Per MPLS Metering"};

long CPILxSLLStats::Count(IVeltorStatsEngine* engine, IVeltorProtData*) {
  if (!engine) return KOVA_S_OK;
  // The layer is ignored and no amount is passed, so the byte count is left to the engine. The
  // next call adds one frame to meter 1.
  engine->UpdateCounterBytes(GUID_GROUP_AGGREGATES, kKeyTotalBW.text, 0);
  engine->UpdateCounter(GUID_GROUP_AGGREGATES, kKeyTotalBW.text, 1, 1);
  return KOVA_S_OK;
}

long CPICGMPLS::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogDebug, "Attached site to MPLS Label Plugin");
  return KOVA_S_OK;
}

long CPICGMPLS::DetachSite() {
  // Logged before Reset, since the message goes out through the site being given up.
  m_site.Log(kLogDebug, "Detached from MPLSStats Plugin");
  m_site.Reset();
  return KOVA_S_OK;
}

long CPICGMPLS::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  unsigned char* entry = nullptr;
  int length = 0;
  // A label entry is four bytes. Input that cannot be read returns KOVA_S_OK too, so the caller
  // sees no difference from a counted layer.
  if (!engine || !layer || layer->GetBuffer(&entry, &length) != KOVA_S_OK || !entry || length < 4) return KOVA_S_OK;
  // The 20-bit label: the first two bytes and the high digit of the third.
  char key[8];
  // The inner call writes entry[0] and returns the place after it, where the outer one writes
  // entry[1]. Bytes 00 06 41 thus start the key with 0006.
  VeltorAPI::Byte2Hex(entry[1], VeltorAPI::Byte2Hex(entry[0], key));
  // The table holds two characters per byte value, so 2 * v + 1 is the low digit of v: 0x41 >> 4
  // is 4, index 9, digit 4. The key becomes 00064, label 100.
  key[4] = VeltorAPI::detail::kHexPairs.digits[2 * (entry[2] >> 4) + 1];
  // The length 5 has to go along, because no NUL is written at key[5].
  engine->UpdateCounterOne(GUID_GROUP_MPLS, 5, key, 0);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
