// libmonitorcounts: the definitions of the meta groups, which the engine fills after each flush with the
// figures of its own counter and session groups. Their names are fixed: the preset configuration activates
// the groups by name.
#include "plugins/frame/GroupComponent.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[MONITORCOUNTS] ";

namespace {

// Rows run from 0 to 10, so there are 11. kCounterMonGroup states that count by hand, and
// GetVariableDefs hands it out with this array's address, so a new row needs the count raised too;
// a count above the rows would lead a reader past the array.
const VARDEFS_T kCounterMonMeters[] = {
    {0, COUNTER, 0, 0, "keys", "Master Size", "keys"},   {1, COUNTER, 0, 0, "keys", "MRU Size", "keys"},
    {2, COUNTER, 0, 0, "keys", "Pending KU Size", "keys"}, {3, GAUGE, 0, 0, "usec", "Flush US", "usec"},
    {4, COUNTER, 0, 0, "items", "Flush Keys", "keys"},   {5, COUNTER, 0, 0, "hits", "New Keys", "hits"},
    {6, COUNTER, 0, 0, "hits", "Key Hits", "hits"},      {7, COUNTER, 0, 0, "keys", "Unique Keys", "keys"},
    {8, GAUGE, 0, 0, "bytes", "Heap mem", "B"},          {9, COUNTER, 0, 0, "hits", "Tail Prunes", "hits"},
    {10, COUNTER, 0, 0, "hits", "Hi Water Rej", "hits"},
};
// Rows 0 to 13 match the count of 14 in kFlowMonGroup. Master Size and MRU Size are gauges here
// but counters in kCounterMonMeters.
const VARDEFS_T kFlowMonMeters[] = {
    {0, GAUGE, 0, 0, "i", "Master Size", "i"},     {1, GAUGE, 0, 0, "i", "MRU Size", "i"},
    {2, COUNTER, 0, 0, "i", "New", "i"},           {3, COUNTER, 0, 0, "i", "Closed", "i"},
    {4, COUNTER, 0, 0, "i", "Expired", "i"},       {5, COUNTER, 0, 0, "i", "Terminated", "i"},
    {6, COUNTER, 0, 0, "i", "Flushed", "i"},       {7, COUNTER, 0, 0, "i", "FlushedActive", "i"},
    {8, COUNTER, 0, 0, "i", "Key Hits", "i"},      {9, GAUGE, 0, 0, "i", "Heap mem", "i"},
    {10, COUNTER, 0, 0, "i", "Tail Prunes", "i"},  {11, COUNTER, 0, 0, "i", "Hi Water Rej", "i"},
    {12, COUNTER, 0, 0, "i", "After Term", "i"},   {13, COUNTER, 0, 0, "i", "Flush USecs", "i"},
};

}  // namespace

// Top-N and the traffic table answer "not implemented": the host keeps its presets.
extern const GroupTable kCounterMonGroup = {GUID_GROUP_META_COUNTERS, "Meta Counter Group",
                                            "Second order stats for counters ", nullptr, false, kNotImplemented,
                                            60000, 100, 50, kCounterMonMeters, 11};
// The values follow GroupTable's field order: buckets of 60000 ms (one minute), then the
// high-water mark 100 before the low-water mark 50. The session-only fields stay 0 and unread,
// since this table too is served through CCounterGroupHostImpl.
extern const GroupTable kFlowMonGroup = {GUID_GROUP_META_SESSIONS, "Meta Session Group",
                                         "Second order stats for flow activity ", nullptr, false, kNotImplemented,
                                         60000, 100, 50, kFlowMonMeters, 14};
// With a null attach line, AttachSite and DetachSite return before they touch m_site.
extern const GroupComponentId kCounterMonId = {"Meta Counter Groups", "Second order counter statistics", nullptr,
                                               nullptr};
extern const GroupComponentId kFlowMonId = {"Meta Session Groups", "Second order flow statistics", nullptr, nullptr};

// enableTopN is a plain bool that cannot hold kNotImplemented, so the table alone would answer
// false; the get_EnableTopN override is what makes the answer KOVA_E_NOTIMPL.
class CPICGCounterMons : public CPIGroupComponent<kCounterMonGroup, kCounterMonId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGCounterMons, kCounterMonGroup)
  long get_EnableTopN(bool*) override { return KOVA_E_NOTIMPL; }
};

class CPICGFlowMons : public CPIGroupComponent<kFlowMonGroup, kFlowMonId> {
 public:
  // The table named here must be the one in the base class, because the map entry refers to
  // CCounterGroupHostImpl of that table.
  VELTOR_GROUP_COMPONENT_MAP(CPICGFlowMons, kFlowMonGroup)
  long get_EnableTopN(bool*) override { return KOVA_E_NOTIMPL; }
};

}  // namespace veltor::plugins

using namespace veltor::plugins;

// A further meta group needs its own table, class and CLSID, and a line here.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPICGCounterMons>(CLSID_PI_CG_COUNTERMON);
  package.RegisterComponent<CPICGFlowMons>(CLSID_PI_CG_FLOWMON);
  return KOVA_S_OK;
}
