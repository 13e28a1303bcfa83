// The NetFlow meter's attach and its policy file.
#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <fstream>

#include "plugins/flowdecoders/NetflowMeter.h"
#include "plugins/frame/PluginIds.h"

namespace veltor::plugins {

namespace {

constexpr unsigned kLogFatal = 1;
constexpr char kPolicyFile[] = "NetflowCounterPolicy.xml";

// An element that is there reads as its text: "true" in any case is true, anything else false.
bool Bool(pugi::xml_node node, const char* name, bool defaultValue) {
  const pugi::xml_node child = node.child(name);
  // Only an absent element takes the default. An empty MeterHosts element reads as false, although
  // MeterHosts defaults to true.
  if (!child) return defaultValue;
  return strcasecmp(child.text().get(), "true") == 0;
}

// Takes the leading decimal number, so "90s" gives 90. The default is for an absent element only;
// an element whose text has no number gives 0.
int Int(pugi::xml_node node, const char* name, int defaultValue) {
  const pugi::xml_node child = node.child(name);
  if (!child) return defaultValue;
  return static_cast<int>(std::strtol(child.text().get(), nullptr, 10));
}

// An element that is there but empty gives an empty string, not defaultValue. The result is a
// copy, so it does not depend on the XML document staying loaded.
std::string Text(pugi::xml_node node, const char* name, const char* defaultValue = "") {
  const pugi::xml_node child = node.child(name);
  return child ? child.text().get() : defaultValue;
}

}  // namespace

long CPINetflowMeter::GetPluginID(char** s, char** n, char** v, unsigned int* major, unsigned int* minor) {
  return PutPluginID(s, n, v, major, minor, "Netflowv5 Meter", "Accounting based on Netflowv5 record content",
                     kStandardVendor);
}

long CPINetflowMeter::GetAttachmentProtID(IID* protocol) { return PutValue(protocol, UPID_NETFLOW); }

// Keeps the site first, because the log lines and the policy reading go through m_site, then notes
// the data directory, reads the policy and last, when asked to, loads the old template dump. A
// policy that cannot be opened or is refused fails the attach; a dump that cannot be read does
// not.
long CPINetflowMeter::AttachSite(IVeltorContainer* site) {
  if (!site) return KOVA_E_POINTER;
  m_site.Keep(site);
  char* directory = nullptr;
  site->GetPluginsDataDirectory(&directory);
  // Has to be set ahead of ReadPolicy, which looks for the home AS and home prefix files in this
  // directory.
  m_dataDir = directory ? directory : "";
  delete[] directory;
  m_site.Log(kLogInfo, "Loading netflow metering policy configuration");
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_NETFLOWMETER, kPolicyFile, "Error preparing plugin configuration file. Cant proceed") !=
      KOVA_S_OK)
    return KOVA_E_FAIL;
  if (!ReadPolicy(policy, policy.Path())) {
    m_site.Log(kLogError, "Unable to load netflow policy information from configuration");
    return KOVA_E_FAIL;
  }
  // Waits for ReadPolicy, which sets the option. ReadConfiguration does not come through here, so
  // a reload never reads the dump again.
  if (m_opt.AutoLoadPreviousTemplates) LoadTemplatesFromProbeDump();
  m_site.Log(kLogDebug, "Attached site to Netflow Counter Plugin");
  return KOVA_S_OK;
}

// All that needs the site comes before m_site.Reset(): the report, the path of the dump and the
// line for a dump error. A second detach finds no site, writes nothing and still returns
// KOVA_S_OK.
long CPINetflowMeter::DetachSite() {
  if (m_site.get()) {
    ReportUnlistedIndexes();
    DumpTemplates();
    m_dumpWriter.reset();  // a later site may name another file
  }
  m_site.Reset();
  return KOVA_S_OK;
}

// DetachSite lets go of the site after its own dump, so this dump happens only for a meter
// released while still attached.
void CPINetflowMeter::FinalRelease() {
  if (m_site.get()) DumpTemplates();
}

// Needs a kept site, which supplies both the directory and the id. Container 3 with the directory
// /run/x gives /run/x/TemplateDump-3.txt. HandTemplatesToDump and LoadTemplatesFromProbeDump both
// use this name, so a later run with the same directory and id finds the file of the earlier one.
std::string CPINetflowMeter::TemplateDumpPath() const {
  char* directory = nullptr;
  m_site.get()->GetRunStateDirectory(&directory);
  unsigned long id = 0;
  m_site.get()->GetContainerID(&id);
  const std::string path = std::string(directory ? directory : "") + "/TemplateDump-" + NumberText(static_cast<long>(id)) + ".txt";
  delete[] directory;
  return path;
}

CPINetflowMeter::~CPINetflowMeter() {
  m_dumpWriter.reset();
  ReleaseTemplates();
}

// Passes on the exporters whose keys were marked in m_dirtyKeys since the last handover, not the
// whole store. The writer is made on first use, as its path can only be asked for while a site is
// attached, and DetachSite drops it so that the next site starts with a full set again.
void CPINetflowMeter::HandTemplatesToDump() {
  if (!m_dumpWriter) {
    m_dumpWriter = std::make_unique<CTemplateDumpWriter>(TemplateDumpPath(), kMaxTemplateDumpBytes);
    // The writer's first file is the whole store.
    for (const auto& [key, templates] : m_templates) m_dirtyKeys.insert(key);
  }
  CTemplateDumpWriter::Changes changes;
  for (uint64_t key : m_dirtyKeys) {
    const auto found = m_templates.find(key);
    // A marked key that is no longer in the store goes out as nullopt, which tells a removed
    // exporter from a changed one.
    if (found == m_templates.end()) {
      changes.emplace(key, std::nullopt);
      continue;
    }
    // An exporter without a receive time is still handed over, with 0 in its place.
    const auto received = m_templateReceived.find(key);
    changes.emplace(key, CTemplateDumpWriter::Exporter{found->second,
                                                       received == m_templateReceived.end() ? 0 : received->second});
  }
  // Cleared only after the loop has read the keys; from here a key goes out again only when it is
  // marked again.
  m_dirtyKeys.clear();
  m_dumpWriter->Hand(std::move(changes));
}

// The error is taken last, after the drain, so that one raised by this very dump can still be
// logged. The caller must hold a site, for the path as well as for the log.
void CPINetflowMeter::DumpTemplates() {
  HandTemplatesToDump();
  m_dumpWriter->Drain();
  const std::string error = m_dumpWriter->TakeError();
  if (!error.empty()) m_site.Log(kLogError, error);
}

// An absent dump, as on a first start, costs one warning and leaves the store as it was. Entries
// that cannot be read are logged one by one and do not stop the attach.
void CPINetflowMeter::LoadTemplatesFromProbeDump() {
  std::ifstream in(TemplateDumpPath());
  if (!in) {
    m_site.Log(kLogWarn, "FLOW: Error loading old template file");
    return;
  }
  std::vector<std::string> errors;
  // The charge of the whole store is taken off before the reading and put back after it, so that
  // it fits whatever the dump added or replaced. Charging only afterwards would count the
  // templates already there twice.
  ChargeAllTemplates(-1);
  ReadTemplateDump(in, m_templates, &errors);
  ChargeAllTemplates(1);
  for (const std::string& e : errors)
    m_site.Log(kLogWarn, "FLOW: error processing Template Dump file from previous run " + e);
}

// Used to read the policy again on a meter that has a site. When the file cannot be opened or
// parsed this returns before ReadPolicy, so the running options stay untouched. The path is only
// passed on for the modification checker; the file itself is found through the frame.
bool CPINetflowMeter::ReadConfiguration(const std::string& path) {
  // The frame's reader: a file that does not parse is refused with an ERROR line naming it.
  CPolicyFile policy;
  if (policy.Open(m_site.get(), CLSID_PI_NETFLOWMETER, kPolicyFile, "Error preparing plugin configuration file") !=
      KOVA_S_OK)
    return false;
  return ReadPolicy(policy, path);
}

// Fills m_opt and the filter sets in place, for the attach as well as for a reload. Each section
// that fills a set or map empties it first, or entries deleted from the file would live on.
// Options that exclude each other end the reading with false; single bad entries in a list are
// logged or passed over and the rest of the list counts. The order matters near the end, where the
// data files and the IPDR mode override values read earlier.
bool CPINetflowMeter::ReadPolicy(const CPolicyFile& file, const std::string& path) {
  const pugi::xml_node p = file.Policy();
  // SamplingRates and StaticTemplates are looked up beside the policy element, not inside it.
  const pugi::xml_node root = p.parent();
  NetflowOptions& o = m_opt;
  // Logs and gives back false, so that a refusal is a single return statement.
  auto conflict = [&](unsigned level, const std::string& text) {
    m_site.Log(level, text);
    return false;
  };

  // The comparison minds case, unlike the true/false options: "IPDR" leaves the normal mode on.
  o.ipdr = Text(p, "AppMode", "normal") == "ipdr" ? 1 : 0;
  o.MeterHosts = Bool(p, "MeterHosts", true);
  o.MeterSubnets = Bool(p, "MeterSubnets", true);
  o.MeterApplications = Bool(p, "MeterApplications", true);
  o.MeterNetflowInterfaces = Bool(p, "MeterNetflowInterfaces", true);
  o.MeterNetflowSources = Bool(p, "MeterNetflowSources", true);
  o.MergeMultipleSources = Bool(p, "MergeMultipleSources", true);
  o.MatchBiDirectionalFlows = Bool(p, "MatchBiDirectionalFlows", true);
  o.UseRouterTimestamps = Bool(p, "UseRouterTimestamps", false);
  o.MergeHTTP = Bool(p, "MergeHTTP", true);
  o.MergeHTTPS = Bool(p, "MergeHTTPS", true);
  o.MergeDNS = Bool(p, "MergeDNS", true);
  o.IgnoreESP = Bool(p, "IgnoreESP", true);
  o.MeterHomeNetwork = Bool(p, "MeterHomeNetwork", true);
  o.MeterBothPorts = Bool(p, "MeterBothPorts", true);
  o.MeterTCPConnections = Bool(p, "MeterTCPConnections", false);
  o.MeterAppConnections = Bool(p, "MeterAppConnections", false);
  o.MeterNBAR = Bool(p, "MeterNBAR", true);
  o.MeterVRF = Bool(p, "MeterVRF", true);
  o.MeterASN = Bool(p, "MeterASN", true);
  o.MeterMasks = Bool(p, "MeterMasks", true);
  o.MeterIPNextHop = Bool(p, "MeterIPNextHop", true);
  o.MeterBGPNextHop = Bool(p, "MeterBGPNextHop", true);
  o.MeterMAC = Bool(p, "MeterMAC", true);
  o.Meterv4v6 = Bool(p, "Meterv4v6", true);
  o.CheckPacketsForCorruption = Bool(p, "CheckPacketsForCorruption", false);
  o.LogTemplateMessages = Bool(p, "LogTemplateMessages", true);
  o.EnableShimTunnel = Bool(p, "EnableShimTunnel", false);
  o.MeterTosAsDSCP = Bool(p, "MeterTosAsDSCP", true);
  o.SmartNATRemoval = Bool(p, "SmartNATRemoval", true);
  o.AddHalfNATEdge = Bool(p, "AddHalfNATEdge", false);

  // Interface filters.
  o.interfaceFilter = false;
  m_ifInclude.clear();
  m_ifExclude.clear();
  // Presence is what counts, so an empty include element next to an exclude element is already a
  // conflict.
  const bool hasInclude = p.child("FilterInterfacesInclude"), hasExclude = p.child("FilterInterfacesExclude");
  if (hasInclude && hasExclude)
    return conflict(kLogError, "Cant have both include and exclude interface filter in netflow config");
  if (hasInclude || hasExclude) {
    const char* name = hasInclude ? "FilterInterfacesInclude" : "FilterInterfacesExclude";
    std::set<std::string>& set = hasInclude ? m_ifInclude : m_ifExclude;
    for (const std::string& token : SplitList(Text(p, name))) {
      std::string key;
      if (!InterfaceFilterKey(token, &key)) {
        m_site.Log(kLogError, std::string(name) + " : Invalid interface supplied " + token);
        continue;
      }
      if (token.size() == 20)
        m_site.Log(kLogDebug, std::string("Added ") + name + " by key " + token);
      else
        m_site.Log(kLogDebug, std::string("Added ") + name + " by readable ip_ifindex=" + token + " k=" + key);
      set.insert(key);
      // Set by the first valid key, so a list with nothing but invalid tokens does not switch the
      // filter on.
      o.interfaceFilter = true;
    }
    m_site.Log(kLogWarn, std::string(name) + " option active. Only a subset of traffic monitored");
  }
  m_ifPairs.clear();
  if (p.child("FilterInterfacePairInclude")) {
    // Tests the keys that were accepted above, not the elements, so an include or exclude list
    // that gave no key does not stand in the way of a pair list.
    if (!m_ifInclude.empty() || !m_ifExclude.empty())
      return conflict(kLogError, "Cant have both exclude interface and PAIR");
    for (const std::string& token : SplitList(Text(p, "FilterInterfacePairInclude"))) {
      std::string key;
      if (!InterfaceFilterKey(token, &key)) {
        m_site.Log(kLogError, "FilterInterfacesInclude : Invalid interface supplied " + token);
        continue;
      }
      m_ifPairs.insert(key);
    }
    m_site.Log(kLogWarn, "FilterInterfacePairInclude option active. Only a subset of traffic monitored");
    o.interfaceFilter = true;
  }

  // Host filters.
  o.hostFilter = false;
  m_hostFilter.Clear();
  const bool hostsIn = p.child("FilterHostsInclude"), hostsOut = p.child("FilterHostsExclude");
  if (hostsIn && hostsOut)
    return conflict(kLogError, "Cant have both include and exclude hosts  filter in netflow config");
  if (hostsIn || hostsOut) {
    const char* name = hostsIn ? "FilterHostsInclude" : "FilterHostsExclude";
    std::vector<std::string> bad;
    m_hostFilter.Set(hostsIn, Text(p, name), &bad);
    for (const std::string& token : bad)
      m_site.Log(kLogError, std::string(name) + " : not an IPv4 or IPv6 address, ignored: " + token);
    // Active as soon as the list has a token, even if none was an address. An include list of that
    // kind passes no flow, whereas the interface list above needs one valid key to take effect.
    o.hostFilter = m_hostFilter.Active();
  }

  // AS and application filters.
  auto numbers = [&](const char* name, std::set<uint32_t>& set) {
    // Runs for an absent element too, which gives no tokens and so leaves the set empty. "65001x"
    // counts as 65001, while a token without a leading number is dropped without a log line.
    set.clear();
    for (const std::string& token : SplitList(Text(p, name))) {
      long value = 0;
      if (LeadingNumber(token, &value)) set.insert(static_cast<uint32_t>(value));
    }
  };
  numbers("FilterFlowASNInclude", m_asnInclude);
  numbers("FilterFlowASNExclude", m_asnExclude);
  // Compares the sets and not the elements, so an exclude list without a single number does not
  // clash with an include list.
  if (!m_asnInclude.empty() && !m_asnExclude.empty())
    return conflict(kLogError, "Cant have both include and exclude ASN filter in Netflow config");
  numbers("FilterAppsInclude", m_appsInclude);

  // Sampling rates per exporter; the first entry of a router wins.
  m_samplingRates.clear();
  // An absent SamplingRates element is a null node in pugixml, whose children are an empty range,
  // so no test is needed. The same holds for StaticTemplates below.
  for (pugi::xml_node rate : root.child("SamplingRates").children("Rate")) {
    const std::string router = rate.attribute("router").value();
    uint32_t address = 0;
    if (!ParseIPv4(router, &address)) {
      m_site.Log(kLogError, "Invalid IP Address in SamplingRates>Rate");
      continue;
    }
    SamplingRate entry;
    entry.rate = static_cast<int>(std::strtol(rate.attribute("rate").value(), nullptr, 10));
    // Text that is not a number also reads as 0 and is refused here.
    if (entry.rate == 0) {
      m_site.Log(kLogError, "Invalid Sampling Rate 0 in SamplingRates>Rate");
      continue;
    }
    entry.overrideNetflow = strcasecmp(rate.attribute("override_netflow").value(), "true") == 0;
    m_site.Log(kLogInfo, "Loaded Custom Sample Rate for " + router + " = " + NumberText(entry.rate) +
                             " override_netflow=" + (entry.overrideNetflow ? "true" : "false"));
    if (pugi::xml_attribute list = rate.attribute("ingress_egress_interfaces")) {
      m_site.Log(kLogInfo, "Inout interface list loaded for router " + router + " : " + list.value());
      for (const std::string& token : SplitList(list.value())) {
        // Tokens without a leading number are skipped. Without the attribute the interface set of
        // the entry stays empty.
        long index = 0;
        if (LeadingNumber(token, &index)) entry.interfaces.insert(static_cast<uint32_t>(index));
      }
    }
    // The key is in network order, while ParseIPv4 gives host order, so a lookup has to use the
    // address as it stands in the packet header. The set m_ignoreV9Egress further down keeps host
    // order instead. emplace does not replace an existing router.
    m_samplingRates.emplace(htonl(address), entry);
  }

  // Static templates, for exporters that sent no template of their own.
  m_staticTemplates.clear();
  for (pugi::xml_node t : root.child("StaticTemplates").children("Template")) {
    const uint32_t id = static_cast<uint32_t>(std::strtoul(t.attribute("id").value(), nullptr, 10));
    const std::string name = t.attribute("name").value();
    std::vector<TemplateField> fields;
    bool supported = true;
    for (const std::string& token : SplitList(t.child("Fields").text().get())) {
      const uint32_t type = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 10));
      const int length = GetDefaultLengthForAttribute(type);
      // A negative length marks a type without a known size. One such field drops the whole
      // template, because the position of every field after it in a record could not be worked
      // out.
      if (length < 0) {
        m_site.Log(kLogError, "Unsupported attribute: " + NumberText(static_cast<long>(type)) + " in static template " +
                                  NumberText(static_cast<long>(id)) + ", " + name);
        supported = false;
        break;
      }
      fields.push_back({type, static_cast<uint32_t>(length)});
    }
    if (!supported) continue;
    // emplace keeps the template already stored, so of two with the same id the first in the file
    // stays and the second is only logged.
    if (!m_staticTemplates.emplace(id, std::move(fields)).second)
      m_site.Log(kLogWarn, "Duplicate templ id : in static template " + NumberText(static_cast<long>(id)) + ", " + name);
  }

  m_ignoreV9Egress.clear();
  const std::string egress = Text(p, "IgnoreV9EgressFromDevices");
  for (const std::string& token : SplitList(egress)) {
    uint32_t address = 0;
    // Kept in host order. Tokens that are not IPv4 addresses are left out silently, which is why
    // the log line below gives the text as written together with the number of routers accepted.
    if (ParseIPv4(token, &address)) m_ignoreV9Egress.insert(address);
  }
  if (!m_ignoreV9Egress.empty())
    m_site.Log(kLogInfo, "[v9 EGRESS EXCLUDE] will ignore Egress counters from router " + egress +
                             ", router count = " + NumberText(static_cast<long>(m_ignoreV9Egress.size())));

  o.homeAS.clear();
  o.homeASPresent = false;
  for (const std::string& token : SplitList(Text(p, "HomeASNumbers"))) {
    if (token.empty()) continue;
    // Base 0 takes hexadecimal and octal as well: 0xFDE8 is 65000 and 010 is 8. The feed file read
    // by LoadHomeNetsFromLatestFile is decimal only.
    const uint32_t as = static_cast<uint32_t>(std::strtoul(token.c_str(), nullptr, 0));
    o.homeAS.insert(as);
    o.homeASPresent = true;
    m_site.Log(kLogInfo, "NETFLOW: HOME AS ADDED " + NumberText(as));
  }
  m_site.Log(kLogInfo, "NETFLOW: HOME AS total number added = " + NumberText(static_cast<long>(o.homeAS.size())));

  o.AddEdges = Bool(p, "AddEdges", false);
  o.MeterLinkAS = Bool(p, "MeterLinkAS", false);
  o.UsePostNATAddresses = Bool(p, "UsePostNATAddresses", true);
  o.TemplateDumpIntervalSeconds = Int(p, "TemplateDumpIntervalSeconds", 0);
  o.MeterZeroFlows = Bool(p, "MeterZeroFlows", false);
  o.AllowVariableLengthStrings = Bool(p, "AllowVariableLengthStrings", false);
  o.TagFlowsWithUserID = Bool(p, "TagFlowsWithUserID", false);
  o.TagFlowsWithHTTPHostname = Bool(p, "TagFlowsWithHTTPHostname", false);
  o.MeterAppID = Bool(p, "MeterAppID", true);
  o.MeterUserID = Bool(p, "MeterUserID", true);

  // Worked out afresh at every reading, so that a reload that turns the merges off lets flows end again.
  o.flowTerminationDisabled = o.MergeHTTP || o.MergeHTTPS || o.MergeDNS;
  // One merge is enough to disable termination. All three default to true, so a policy that names
  // none of them has it disabled.
  if (o.flowTerminationDisabled)
    m_site.Log(kLogInfo, "TerminateFlow disabled due to user configuration fMergeHTTP/HTTPS/DNS");

  o.AddL2AccountingBytes = Int(p, "AddL2AccountingBytes", 0);
  if (o.AddL2AccountingBytes > 0)
    m_site.Log(kLogInfo,
               "L2 Ethernet Adjust Bytes: Adding x bytes per packet " + NumberText(o.AddL2AccountingBytes));
  o.IgnoreAllEgress = Bool(p, "IgnoreAllEgress", false);
  o.ReloadConfigCheckSeconds = Int(p, "ReloadConfigCheckSeconds", 0);
  // 1 to 59 seconds earn a warning and make no checker; 0, the default, makes none and logs
  // nothing.
  if (o.ReloadConfigCheckSeconds >= 1 && o.ReloadConfigCheckSeconds < 60) {
    m_site.Log(kLogWarn, "CONFIGRELOAD: IGNORE. Minimum value must be 60 seconds, supplied input =  " +
                             NumberText(o.ReloadConfigCheckSeconds));
  } else if (o.ReloadConfigCheckSeconds >= 60) {
    // Assigning a checker sets its times back to 0, so its first call only notes the time of the
    // file. With 60 seconds and a first call at 1000, a change is reported at 1060 at the
    // earliest.
    m_checker = CPeriodicFileModifyChecker(path, o.ReloadConfigCheckSeconds);
    m_site.Log(kLogInfo, "CONFIGRELOAD: Will check and reload config every " +
                             NumberText(o.ReloadConfigCheckSeconds) + " seconds");
  }
  o.TagFlowsWithDirection = Bool(p, "TagFlowsWithDirection", false);
  o.HomeASNumbersFile = Text(p, "HomeASNumbersFile");
  // Comes after HomeASNumbers on purpose: a feed with at least one number replaces that list, and
  // otherwise the list stays. The result is not looked at, so a feed that cannot be read does not
  // refuse the policy.
  if (!o.HomeASNumbersFile.empty()) LoadHomeNetsFromLatestFile(o.HomeASNumbersFile);
  o.HomePrefixesFile = Text(p, "HomePrefixesFile");
  if (!o.HomePrefixesFile.empty()) LoadHomePrefixesFromLatestFile(o.HomePrefixesFile);

  o.IgnoreOutCounts = Bool(p, "IgnoreOutCounts", false);
  o.Use64BitHostByteOrder = Bool(p, "Use64BitHostByteOrder", false);
  o.AutoLoadPreviousTemplates = Bool(p, "AutoLoadPreviousTemplates", false);
  o.PrintRecords = Bool(p, "PrintRecords", false);
  o.AllowRunningCounts = Bool(p, "AllowRunningCounts", false);
  if (o.AllowRunningCounts) {
    char* value = nullptr;
    // Running counts are accepted only when the site can tell how many tokens are in flight, so no
    // value at all is a refusal, not a default.
    if (m_site.get()->GetConfigValue("//Tuning/InflightTokens", &value) != KOVA_S_OK || !value) {
      delete[] value;
      return conflict(kLogFatal, "Failed to get InflightToken configuration");
    }
    char* end = nullptr;
    const long tokens = std::strtol(value, &end, 10);
    // Worked out before the delete, because end points into value.
    const bool number = end != value;
    delete[] value;
    if (!number) return conflict(kLogFatal, "Invalid InflightToken value - must be a number");
    // Running totals become deltas by comparison with the previous sample of the same key.
    // CRunningToDelta takes no lock and expects the samples of a key in order, which parallel work
    // would not give.
    if (tokens >= 2)
      return conflict(kLogError, "Option fAllowRunningCounts=TRUE requires InflightToken == 1, Run as single thread only");
  }

  const std::string keyPolicy = Text(p, "TemplateKeyPolicyV9", "source-port-if-source-id-zero");
  // 0 stands for source-id and 1 for source-port. Anything else, a misspelt name included, falls
  // to 2, which is also the default.
  o.templateKeyPolicy = keyPolicy == "source-id" ? 0 : keyPolicy == "source-port" ? 1 : 2;

  o.flowRecords = true;
  // Has to stay below the reads above, which would otherwise put the values from the file back.
  // Options not named in this block, such as the filters and the merges, keep what the file said.
  if (o.ipdr) {
    o.MeterNetflowSources = o.MeterZeroFlows = true;
    o.MeterHosts = o.MeterSubnets = o.MeterApplications = o.MeterNetflowInterfaces = o.MeterHomeNetwork =
        o.MeterBothPorts = o.MeterTCPConnections = o.MeterAppConnections = o.MeterASN = o.MeterNBAR = o.MeterVRF =
            o.MeterMasks = o.MeterIPNextHop = o.MeterBGPNextHop = o.MeterMAC = o.MeterTosAsDSCP = o.SmartNATRemoval =
                o.TagFlowsWithDirection = o.AllowRunningCounts = false;
    o.flowRecords = false;
    o.CollectIPDRMAC = Bool(p, "CollectIPDRMAC", false);
    m_site.Log(kLogWarn,
               "### IPDR Mode ### Processing type set to IPDR Mode, normal Netflow counters overridden");
  }
  return true;
}

// False only when a file was found but could not be opened. With no matching file it warns and
// returns true, and the numbers in use stay.
bool CPINetflowMeter::LoadHomeNetsFromLatestFile(const std::string& name) {
  std::string pattern;
  const std::string path = LatestDataFile(m_dataDir, name, &pattern);
  if (path.empty()) {
    m_site.Log(kLogWarn, "Glob cannot find any data files for use. Pattern=" + pattern);
  } else {
    m_site.Log(kLogInfo, "FLOW: loading home as numbers from AS file " + path);
    std::ifstream in(path);
    if (!in) {
      m_site.Log(kLogError, "FLOW: Error loading home AS Number feed file");
      return false;
    }
    // Collected apart from m_opt.homeAS, so that a file without any usable number leaves the
    // present set alone.
    std::set<uint32_t> found;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      const char* text = line.c_str();
      char* end = nullptr;
      // strtoull sets errno on overflow but never clears it, so an ERANGE left by an earlier line
      // would condemn this one too.
      errno = 0;
      const unsigned long long as = std::strtoull(text, &end, 10);
      if (end == text || errno == ERANGE) {
        m_site.Log(kLogWarn, "FLOW: downstream_origin_as : skipping invalid as number [" + line + "] ");
        continue;
      }
      // Text after the number is ignored, so "65001 east" gives 65001. A 0 is left out without a
      // warning.
      if (as != 0) found.insert(static_cast<uint32_t>(as));
    }
    if (!found.empty()) {
      m_site.Log(kLogInfo, "FLOW: loading Home and Downstream AS numbers count=" +
                               NumberText(static_cast<long>(found.size())));
      m_opt.homeAS = std::move(found);
      m_opt.homeASPresent = true;
    }
  }
  // Noted even when the file held no number, so that NewHomenetASNFileAvailable does not offer it
  // again. A file that would not open returned earlier and is still offered. With no file found
  // the path becomes empty, and the next one to appear counts as new.
  m_homeASFile = path;
  return true;
}

// Returns true on every path; failures show in the log only, and the prefixes loaded before remain
// in use.
bool CPINetflowMeter::LoadHomePrefixesFromLatestFile(const std::string& name) {
  std::string pattern;
  const std::string path = LatestDataFile(m_dataDir, name, &pattern);
  if (path.empty()) {
    m_site.Log(kLogWarn, "Glob cannot find any data files for use. Pattern=" + pattern);
    return true;
  }
  m_site.Log(kLogInfo, "FLOW: loading home prefixes from sqlite3 " + path);
  // Load empties its object before reading, so the file goes into a fresh one that takes the place
  // of m_homePrefixes only once it was read whole.
  auto loaded = std::make_unique<CHomePrefixes>();
  std::string error;
  size_t skipped = 0;
  if (!loaded->Load(path, &error, &skipped)) {
    m_site.Log(kLogError, "FLOW: Error loading home prefixes file " + path + ": " + error);
    return true;
  }
  if (skipped > 0)
    m_site.Log(kLogWarn, "FLOW: home prefixes file " + path + ": skipped " + NumberText(static_cast<long>(skipped)) +
                             " lines that are not prefixes");
  m_homePrefixes = std::move(loaded);
  m_site.Log(kLogInfo, "HOMEPREFIXREFRESH: Moved to newer HomePrefixesFile=" + path);
  return true;
}

// Looked for where the file is loaded from, the plug-ins data directory.
bool CPINetflowMeter::NewHomenetASNFileAvailable() {
  if (m_opt.HomeASNumbersFile.empty()) return false;
  std::string pattern;
  const std::string path = LatestDataFile(m_dataDir, m_opt.HomeASNumbersFile, &pattern);
  // Any other path counts, not just a higher number. After incoming_7 was loaded, the arrival of
  // incoming_12 makes this true, and so does the removal of incoming_7 when incoming_5 is then the
  // latest.
  return !path.empty() && path != m_homeASFile;
}

}  // namespace veltor::plugins
