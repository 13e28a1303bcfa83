// libalertcounts: the definitions of the IDS alert groups and the labels of the classes and priorities they
// know. The engine's alert pipeline counts every alert into them ("sid-", "cid-" and "sn-" keys); signature
// keys are labelled by the alerts themselves.
#include "plugins/frame/GroupComponent.h"
#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
const char kLibraryTag[] = "[ALERTCOUNTS] ";

namespace {

// One meter, index 0, shared by the three alert groups, so a change here changes all of them. The
// closing 1 in each group table is the number of entries and has to grow with this array.
const VARDEFS_T kAlertMeters[] = {{0, COUNTER, 20, 0, "Tot", "Total Alerts", "Count"}};

// One label row. The key must equal the text the alert is counted under, prefix included, for the
// label to belong to it. An empty description is passed on as an empty string, not as null.
struct Preset {
  const char* key;
  const char* label;
  const char* description;
};

// The number in the key is the class number, running from 0 to 35 without a gap, so an alert
// counted under "cid-21" shows as trojan-activity.
const Preset kClassPresets[] = {
    {"cid-0", "unclassified (0)", ""},
    {"cid-1", "not-suspicious", ""},
    {"cid-2", "unknown", ""},
    {"cid-3", "bad-unknown", ""},
    {"cid-4", "attempted-recon", ""},
    {"cid-5", "successful-recon-limited", ""},
    {"cid-6", "successful-recon-largescale", ""},
    {"cid-7", "attempted-dos", ""},
    {"cid-8", "successful-dos", ""},
    {"cid-9", "attempted-user", ""},
    {"cid-10", "unsuccessful-user", ""},
    {"cid-11", "successful-user", ""},
    {"cid-12", "attempted-admin", ""},
    {"cid-13", "successful-admin", ""},
    {"cid-14", "rpc-portmap-decode", ""},
    {"cid-15", "shellcode-detect", ""},
    {"cid-16", "string-detect", ""},
    {"cid-17", "suspicious-filename-detect", ""},
    {"cid-18", "suspicious-login", ""},
    {"cid-19", "system-call-detect", ""},
    {"cid-20", "tcp-connection", ""},
    {"cid-21", "trojan-activity", ""},
    {"cid-22", "unusual-client-port-connection", ""},
    {"cid-23", "network-scan", ""},
    {"cid-24", "denial-of-service", ""},
    {"cid-25", "non-standard-protocol", ""},
    {"cid-26", "protocol-command-decode", ""},
    {"cid-27", "web-application-activity", ""},
    {"cid-28", "web-application-attack", ""},
    {"cid-29", "misc-activity", ""},
    {"cid-30", "misc-attack", ""},
    {"cid-31", "icmp-event", ""},
    {"cid-32", "inappropriate-content", ""},
    {"cid-33", "policy-violation", ""},
    {"cid-34", "default-login-attempt", ""},
    {"cid-35", "sdf", "Sensitive data was transmitted"},
};
// Priority 1 is the highest. A key outside 1 to 3, such as "sn-4", gets no label from this table.
const Preset kPriorityPresets[] = {
    {"sn-1", "1 (High)", "Priority 1 from snort"},
    {"sn-2", "2 (Medium)", "Priority 2 from snort"},
    {"sn-3", "3 (Low)", "Priority 3 from snort"},
};

// N is deduced from the array argument, so rows can be added to a table with no count to update.
// This works only for a real array; a pointer to the first row would not match.
template <size_t N>
long AddPresets(IVeltorContainer* site, const IID& group, const Preset (&presets)[N]) {
  // A null site comes back as an error code before the loop would call through it.
  if (!site) return KOVA_E_POINTER;
  long result = KOVA_S_OK;
  for (const Preset& p : presets) result = site->AddKeyLabel(group, p.key, p.label, p.description);
  return result;
}

}  // namespace

// A const at namespace scope is local to its file by default; extern gives it external linkage.
// The component classes take these tables as template arguments, so the tables have to be declared
// ahead of them.
extern const GroupTable kAlertSigsGroup = {GUID_GROUP_ALERT_SIGS, "Alert Signatures", "Individual Alert Signatures",
                                           nullptr, true, 20, 300000, 100, 50, kAlertMeters, 1};
extern const GroupTable kAlertClassGroup = {GUID_GROUP_ALERT_CLASSES, "Alert Classes", "IDS Alert Classfication",
                                            nullptr, true, 20, 300000, 100, 50, kAlertMeters, 1};
extern const GroupTable kAlertPrioGroup = {GUID_GROUP_ALERT_PRIOS, "Alert Priorities", "IDS Alert Priorities",
                                           nullptr, true, 5, 300000, 10, 5, kAlertMeters, 1};
extern const GroupComponentId kAlertSigsId = {"Alert Sigs Counter Group", "Meters IDS alerts by signature ID",
                                              nullptr, nullptr};
extern const GroupComponentId kAlertClassId = {"Alert Class Counter Group", "Meters IDS alerts by classification",
                                               nullptr, nullptr};
extern const GroupComponentId kAlertPrioId = {"Alert Priority ", "Meters IDS priorities (hi/med/lo) ", nullptr,
                                              nullptr};

// Has no LoadInitialData override, unlike the two classes after it, so this class hands no preset
// labels to the site.
class CPICGAlertSigs : public CPIGroupComponent<kAlertSigsGroup, kAlertSigsId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGAlertSigs, kAlertSigsGroup)
};

// The group id used for loading has to be the one in kAlertClassGroup. AddPresets does not compare
// keys with groups, so another id would put the "cid-" labels in the wrong group.
class CPICGAlertClass : public CPIGroupComponent<kAlertClassGroup, kAlertClassId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGAlertClass, kAlertClassGroup)
  long LoadInitialData(IVeltorContainer* site) override {
    return AddPresets(site, GUID_GROUP_ALERT_CLASSES, kClassPresets);
  }
};

// Works as the class group does, with the "sn-" rows: the key "sn-1" is given the label "1
// (High)".
class CPICGAlertPrio : public CPIGroupComponent<kAlertPrioGroup, kAlertPrioId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGAlertPrio, kAlertPrioGroup)
  long LoadInitialData(IVeltorContainer* site) override {
    return AddPresets(site, GUID_GROUP_ALERT_PRIOS, kPriorityPresets);
  }
};

}  // namespace veltor::plugins

using namespace veltor::plugins;

// Defined at global scope, which is why the using directive stands above it. Each class id is
// paired with one component type, and swapping two ids would still compile while registering the
// wrong group under each.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPICGAlertSigs>(CLSID_PI_CGALERTS);
  package.RegisterComponent<CPICGAlertClass>(CLSID_PI_CGALERT_CLASS);
  package.RegisterComponent<CPICGAlertPrio>(CLSID_PI_CGALERT_PRIO);
  return KOVA_S_OK;
}
