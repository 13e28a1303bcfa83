/*
 * Counts ICMP layers under a four-digit hex key made of the type and code bytes, and supplies
 * readable labels for the known keys. Attaching keeps the site for logging, LoadInitialData stores
 * the labels through the container it is given, and Count builds the same kind of key from the
 * packet. Labels and counts meet only through that key, so the table and Count must agree on its
 * format.
 */
#include "plugins/countgroups/ICMPStats.h"

#include "plugins/frame/GroupIds.h"
#include "sdk/VeltorAPI.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

const VARDEFS_T kICMPMeters[] = {
    {0, RATE_COUNTER, 50, 0, "bps", "Bytes", "Bps"},
    {1, RATE_COUNTER, 50, 0, "pps", "Packets", "Pps"},
};

// Two hex digits of type, then two of code: type 3 with code 10 is "030A". A pair without a row is
// still counted, just without a label from here.
const char* const kICMPLabels[][2] = {
    {"0000", "Echo Reply"},
    {"0100", "Unassigned"},
    {"0200", "Unassigned"},
    {"0300", "Net Unreachable"},
    {"0301", "Host Unreachable"},
    {"0302", "Protocol Unreachable"},
    {"0303", "Port Unreachable"},
    {"0304", "Fragmentation Needed DF set"},
    {"0305", "Source Route Failed"},
    {"0306", "Network Unknown"},
    {"0307", "Host Unknown"},
    {"0308", "Source Host Isolated"},
    {"0309", "Network Prohibited"},
    {"030A", "Host Prohibited"},
    {"030B", "Network Unreachable TOS"},
    {"030C", "Host Unreachable TOS"},
    {"030D", "Communication Prohibited"},
    {"030E", "Host Precedence Violation"},
    {"030F", "Precedence cutoff in effect"},
    {"0400", "Source Quench Deprecated"},
    {"0500", "Redirect Net"},
    {"0501", "Redirect Host"},
    {"0502", "Redirect ToS Net"},
    {"0503", "Redirect ToS Host"},
    {"0600", "Alternate Host Address"},
    {"0700", "Unassigned"},
    {"0800", "Echo"},
    {"0900", "Router Advertisement"},
    {"0A00", "Router Solicitation"},
    {"0B00", "Time Exceeded Transit"},
    {"0B01", "Time Exceeded Frag Reass"},
    {"0C00", "Parameter Problem"},
    {"0D00", "Timestamp"},
    {"0E00", "Timestamp Reply"},
};

}  // namespace

// The closing 2 is the number of rows in kICMPMeters and has to change with them.
const GroupTable kICMPTypesGroup = {
    GUID_GROUP_ICMP_TYPES, "ICMP Types", "Traffic by ICMP Type", "DEFUNCT", true, 10, 60000, 30, 20, kICMPMeters, 2};
const CounterIdentity kICMPStatsId = {&UPID_ICMP, "ICMP Types", "Traffic by ICMP Types"};

long CPIICMPStats::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogDebug, "Attached site to ICMP Layer Statistics Plugin");
  return KOVA_S_OK;
}

long CPIICMPStats::LoadInitialData(IVeltorContainer* site) {
  if (!site) return KOVA_E_POINTER;
  LogTo(site, kLogInfo, "Loading ICMP Type keys ");
  // The container logs the labels it cannot store.
  for (const auto& [key, label] : kICMPLabels) site->AddKeyLabel(GUID_GROUP_ICMP_TYPES, key, label, "");
  return KOVA_S_OK;
}

long CPIICMPStats::Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) {
  unsigned char* icmp = nullptr;
  int length = 0;
  // Both key bytes must be present, hence the minimum of 2.
  if (!engine || !layer || layer->GetBuffer(&icmp, &length) != KOVA_S_OK || !icmp || length < 2) return KOVA_S_OK;
  // The four digits are the key, the labels' keys; no terminating byte belongs to it.
  char key[8];
  // The inner call runs first and returns the position behind its digits, where the outer one
  // writes the code: type 8, code 0 gives "0800".
  VeltorAPI::Byte2Hex(icmp[1], VeltorAPI::Byte2Hex(icmp[0], key));
  engine->UpdateCounterOne(GUID_GROUP_ICMP_TYPES, 4, key, 0);
  engine->UpdateCounterWithLen(GUID_GROUP_ICMP_TYPES, 4, key, 1, 1);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
