/*
 * Defines the two NetFlow counter groups as constant tables and gives their plug-in classes the
 * few methods that differ from the shared frame. Each GroupTable points at its meter array and
 * carries that array's length, and the CPIFlowGroup template takes the table as its argument, so a
 * group's identity and meters are fixed at compile time. Nothing here counts traffic. The only
 * work at run time is LoadInitialData of the sources group, which hands the site a key database
 * for a different group, the NBAR one.
 */
#include "plugins/flowdecoders/FlowGroups.h"

#include "plugins/frame/GroupIds.h"
#include "sdk/VeltorIds.h"

namespace veltor::plugins {

namespace {

// Ids run from 0 to 15 in row order. The row count is repeated by hand as the 16 in
// kFlowGensGroup, so a row added or removed here needs that number changed too.
const VARDEFS_T kFlowGensMeters[] = {
    {0, RATE_COUNTER, 50, 0, "Bps", "Total", "Bps"},
    {1, RATE_COUNTER, 50, 0, "Bps", "Flow Volume", "Bps"},
    {2, RATE_COUNTER, 50, 0, "Rps", "Flow Records", "Rps"},
    {3, RATE_COUNTER, 50, 0, "Bps", "Post Filter Network BW", "Bps"},
    {4, RATE_COUNTER, 50, 0, "Rps", "Post Filter Flow Records", "Rps"},
    {5, COUNTER, 50, 0, "Rps", "IPv4 Flows", "Flows"},
    {6, COUNTER, 50, 0, "Rps", "IPv6 Flows", "Flows"},
    {7, COUNTER, 50, 0, "Recs", "Template", "Recs"},
    {8, COUNTER, 50, 0, "Recs", "SFlow", "Recs"},
    {9, COUNTER, 50, 0, "Recs", "v5 Flows", "Recs"},
    {10, COUNTER, 50, 0, "Recs", "v9 Flows", "Recs"},
    {11, COUNTER, 50, 0, "Recs", "IPFIX Flows", "Recs"},
    {12, COUNTER, 50, 0, "Recs", "Data", "Recs"},
    {13, COUNTER, 50, 0, "Recs", "NAT Translations", "Recs"},
    {14, COUNTER, 50, 0, "Recs", "Template Options", "Recs"},
    {15, COUNTER, 50, 0, "Recs", "SYSLOG", "Recs"},
};

// Seven rows, ids 0 to 6, matched by the 7 in kFlowIntfsGroup.
const VARDEFS_T kFlowIntfsMeters[] = {
    {0, RATE_COUNTER, 1000, 0, "Bps", "Total", "Bps"}, {1, RATE_COUNTER, 1000, 0, "Bps", "Recv", "Bps"},
    {2, RATE_COUNTER, 1000, 0, "Bps", "Xmit", "Bps"},  {3, COUNTER, 1000, 0, "Flw", "Flows", "Flw"},
    {4, GAUGE, 1000, 0, "Pc", "Recv-Util", "Pct"},     {5, GAUGE, 1000, 0, "Pc", "Xmit-Util", "Pct"},
    {6, GAUGE, 1000, 0, "Pc", "Recv-Xmit-Ratio", "Pct"},
};

}  // namespace

const GroupTable kFlowGensGroup = {GUID_GROUP_FLOWGENS, "FlowGens", "Flow generator traffic", nullptr, true, 20,
                                   60000, 500, 100, kFlowGensMeters, 16};
const GroupTable kFlowIntfsGroup = {GUID_GROUP_FLOWINTFS, "FlowIntfs", "Flow interface traffic", nullptr, true, 50,
                                    60000, 500, 100, kFlowIntfsMeters, 7};

long CPICGNetflowGen::GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  return PutPluginID(s, n, v, major, minor, "Netflow Sources Group", "Meters Netflow Source", kStandardVendor);
}

long CPICGNetflowIntf::GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  return PutPluginID(s, n, v, major, minor, "Netflow Interfaces Group", "Meters Netflow Interfaces", kStandardVendor);
}

// A database the site refuses costs only an error line, and the start goes on; a null site is the
// one failure returned.
long CPICGNetflowGen::LoadInitialData(IVeltorContainer* site) {
  if (!site) return KOVA_E_POINTER;
  char* directory = nullptr;
  site->GetPluginsDataDirectory(&directory);
  // The path is built as its own string, so the site's array can be deleted before the path is
  // used. A null directory is replaced by empty text because std::string must not be built from
  // null.
  const std::string path = std::string(directory ? directory : "") + "/" + kNbarKeyDatabase;
  delete[] directory;
  if (site->SetKeyDatabase(GUID_GROUP_NBAR, path.c_str()) != KOVA_S_OK)
    LogTo(site, kLogError, "NBAR: ERROR   Set persistent key label database with " + path);
  else
    LogTo(site, kLogInfo, "NBAR: SUCCESS Set persistent key label database with " + path);
  return KOVA_S_OK;
}

}  // namespace veltor::plugins
