// libwebmeters: the HTTP and TLS counter groups.
#include "plugins/webmeters/WebMeters.h"

#include <cstring>

#include "plugins/frame/GroupIds.h"
#include "plugins/frame/PluginIds.h"
#include "plugins/frame/PolicyFile.h"
#include "sdk/VeltorIds.h"
#include "sdk/VeltorPluginMain.h"

namespace veltor::plugins {
// Turns HTTP and TLS flow attributes into counter keys and feeds them to the stats engine. Each
// GetFlowCounters takes one attribute of a flow, rejects names it does not handle, shapes the
// value into a key, then adds traffic, hits or both to that key's meters and links the flow to it
// with AddFlowEdges. The meter ids used in those calls are positions in the tables at the top, so
// tables and calls change together. LoadInitialData pushes readable labels for status codes and
// cipher suites. The host meter also needs AttachSite first, because its domain trimming comes
// from the policy file read there.
const char kLibraryTag[] = "[WEBMETERS] ";

namespace {

// Limits are in bytes and applied to the finished key, so two values that agree in their first 62
// bytes share one key.
constexpr size_t kMaxHTTPKey = 62;
constexpr size_t kMaxOrgKey = 50;
// The engine drops keys of 125 characters or more.
constexpr size_t kMaxCAKey = 124;

const VARDEFS_T kHostsMeters[] = {{0, RATE_COUNTER, 50, 20, "bps", "Total Traffic", "Bps"}};
// Meter 0 takes the flow's traffic through AttachFlow and meter 1 takes one hit per call through
// UpdateCounter. The org and cipher tables follow the same layout.
const VARDEFS_T kContentTypesMeters[] = {{0, RATE_COUNTER, 30, 30, "bps", "Total Traffic", "Bps"},
                                         {1, COUNTER, 30, 30, "hits", "Hits", "hits"}};
const VARDEFS_T kStatusCodesMeters[] = {{0, COUNTER, 10, 10, "hits", "Total", "hits"}};
const VARDEFS_T kMethodsMeters[] = {{0, COUNTER, 20, 10, "hits", "Total", "hits"}};
const VARDEFS_T kTLSOrgsMeters[] = {{0, RATE_COUNTER, 50, 20, "bps", "Total Traffic", "Bps"},
                                    {1, COUNTER, 50, 20, "hits", "Hits", "hits"}};
const VARDEFS_T kTLSCiphersMeters[] = {{0, RATE_COUNTER, 20, 20, "bps", "Total Traffic", "Bps"},
                                       {1, COUNTER, 20, 20, "hits", "Hits", "hits"}};
// No traffic meter here: both entries are plain counts, and CPICGTLSCA::GetFlowCounters picks 0
// for an intermediate CA and 1 for a root CA. Swapping the rows would swap the labels on the
// counts.
const VARDEFS_T kTLSCAsMeters[] = {{0, COUNTER, 50, 20, "hits", "Inter CA", "hits"},
                                   {1, COUNTER, 50, 20, "hits", "Root CA", "hits"}};

// Pairs of key and label, handed to AddKeyLabel one by one. The code is text, because keys are
// strings throughout.
const char* const kStatusCodes[][2] = {
    {"100", "Continue"}, {"101", "Switching Protocols"}, {"102", "Processing"}, {"200", "OK"}, {"201", "Created"},
    {"202", "Accepted"}, {"203", "Non-Authoritative Information"}, {"204", "No Content"}, {"205", "Reset Content"},
    {"206", "Partial Content"}, {"207", "Multi-Status"}, {"208", "Already Reported"}, {"226", "IM Used"},
    {"300", "Multiple Choices"}, {"301", "Moved Permanently"}, {"302", "Found"}, {"303", "See Other"},
    {"304", "Not Modified"}, {"305", "Use Proxy"}, {"306", "Reserved"}, {"307", "Temporary Redirect"},
    {"308", "Permanent Redirect"}, {"400", "Bad Request"}, {"401", "Unauthorized"}, {"402", "Payment Required"},
    {"403", "Forbidden"}, {"404", "Not Found"}, {"405", "Method Not Allowed"}, {"406", "Not Acceptable"},
    {"407", "Proxy Authentication Required"}, {"408", "Request Timeout"}, {"409", "Conflict"}, {"410", "Gone"},
    {"411", "Length Required"}, {"412", "Precondition Failed"}, {"413", "Request Entity Too Large"},
    {"414", "Request-URI Too Long"}, {"415", "Unsupported Media Type"}, {"416", "Requested Range Not Satisfiable"},
    {"417", "Expectation Failed"}, {"422", "Unprocessable Entity"}, {"423", "Locked"}, {"424", "Failed Dependency"},
    {"425", "Unassigned"}, {"426", "Upgrade Required"}, {"427", "Unassigned"}, {"428", "Precondition Required"},
    {"429", "Too Many Requests"}, {"430", "Unassigned"}, {"431", "Request Header Fields Too Large"},
    {"500", "Internal Server Error"}, {"501", "Not Implemented"}, {"502", "Bad Gateway"},
    {"503", "Service Unavailable"}, {"504", "Gateway Timeout"}, {"505", "HTTP Version Not Supported"},
    {"506", "Variant Also Negotiates (Experimental)"}, {"507", "Insufficient Storage"}, {"508", "Loop Detected"},
    {"509", "Unassigned"}, {"510", "Not Extended"}, {"511", "Network Authentication Required"},
};

// The included file is expanded inside the initializer, so it may hold only {key, label} string
// pairs separated by commas.
const char* const kCipherSuites[][2] = {
#include "plugins/webmeters/CipherSuites.inc"
};

// The flow's traffic into the key's first meter, and the flow's edge to the key.
void AttachFlow(IVeltorStatsEngine* engine, const char* flowKey, const IID& group, const std::string& key) {
  // The group's meter 0 has to be its traffic meter for this call to make sense. It does not touch
  // hit counts or edges; the callers add those themselves afterwards.
  engine->AddFlowProcCounter(GUID_GROUP_TCP_SESSIONS, flowKey, group, key.c_str(), 0, 0);
}

}  // namespace

// The last field of every group table is the number of entries in the meter array before it. It is
// written by hand, so adding a meter means raising it as well.
const GroupTable kHTTPHostsGroup = {GUID_GROUP_HTTP_HOSTS, "HTTP Hosts", "Traffic by HTTP Host Headers", nullptr, true,
                                    20, 60000, 20000, 10000, kHostsMeters, 1};
const GroupTable kHTTPContentTypesGroup = {GUID_GROUP_HTTP_CONTENT_TYPES, "HTTP Content Types",
                                           "Traffic by HTTP Content Types", nullptr, true, 20, 60000, 100, 50,
                                           kContentTypesMeters, 2};
const GroupTable kHTTPStatusCodesGroup = {GUID_GROUP_HTTP_STATUS_CODES, "HTTP Status Codes", "HTTP Status Codes ",
                                          "DUMMY", false, kNotImplemented, 60000, 50, 40, kStatusCodesMeters, 1};
const GroupTable kHTTPMethodsGroup = {GUID_GROUP_HTTP_METHODS, "HTTP Methods", "HTTP Methods ", "DUMMY", false,
                                      kNotImplemented, 60000, 50, 40, kMethodsMeters, 1};
const GroupTable kTLSOrgsGroup = {GUID_GROUP_TLS_ORGS, "TLS Orgs", "Traffic by SSL/TLS Orgs", nullptr, true, 20, 60000,
                                  10000, 5000, kTLSOrgsMeters, 2};
const GroupTable kTLSCiphersGroup = {GUID_GROUP_TLS_CIPHERS, "TLS Ciphers", "Traffic by SSL/TLS Ciphers", nullptr, true,
                                     20, 60000, 100, 50, kTLSCiphersMeters, 2};
const GroupTable kTLSCAsGroup = {GUID_GROUP_TLS_CAS, "TLS CAs", "Traffic by Cert Authorities", nullptr, true, 20, 60000,
                                 100, 50, kTLSCAsMeters, 2};

const GroupComponentId kHTTPHostsId = {"HTTP Hosts", "Meter Traffic by HTTP Host headers", nullptr, nullptr};
const GroupComponentId kHTTPContentTypesId = {"HTTP Content Types", "Meter Traffic by HTTP Content Type", nullptr,
                                              nullptr};
const GroupComponentId kHTTPStatusCodesId = {"HTTPStatusCodesStats Statistics", "Counts HTTP Response Status Codes ",
                                             "Attached site to HTTPStatusCodesStats Plugin", nullptr};
const GroupComponentId kHTTPMethodsId = {"HTTPMethods Statistics", "Counts HTTP Methods (GET/POST/etc) ",
                                         "Attached site to HTTPMethods Plugin", nullptr};
const GroupComponentId kTLSOrgsId = {"TLS Orgs", "Meter Traffic by SSL/TLS Subject Organizations", nullptr, nullptr};
const GroupComponentId kTLSCiphersId = {"TLS CipherSuites", "Meter Traffic by SSL/TLS Cipher Suites ", nullptr,
                                        nullptr};
const GroupComponentId kTLSCAsId = {"TLS CAs", "Meter Traffic by Cert Authorities", nullptr, nullptr};

const MonitorAnswer kHostsAnswer = {&UPID_HTTP, "Host", 1};
const MonitorAnswer kContentTypesAnswer = {&UPID_HTTP, "Content-Type", 0};
const MonitorAnswer kTLSOrgsAnswer = {&GUID_NULL, "TLS:Org", 1};
const MonitorAnswer kTLSCiphersAnswer = {&GUID_NULL, "TLS:CIPHER", 1};
const MonitorAnswer kTLSCAsAnswer = {&GUID_NULL, "TLS:CA:ROOT", 1};

// Copies up to the first zero byte, or all `length` bytes when there is none; a null value gives
// an empty string. Stopping at the zero keeps the string's size equal to what the engine sees
// through c_str(), so the later length cuts work on the real key.
std::string AttributeText(const unsigned char* value, unsigned int length) {
  if (!value) return {};
  const void* zero = std::memchr(value, 0, length);
  const size_t size = zero ? static_cast<const unsigned char*>(zero) - value : length;
  return std::string(reinterpret_cast<const char*>(value), size);
}

// Folds spelling variants of a company name into one key. "Example, Inc." loses "Inc." to become
// "Example, ", then the comma, then the trailing space, leaving "Example"; "Example Inc" ends up
// the same.
std::string NormalizeOrg(std::string name) {
  for (const char* suffix : {"Inc.", "Inc", "INC.", "INC"}) {
    const size_t n = std::strlen(suffix);
    // The size test keeps a name that is nothing but the suffix and stops the index before the
    // suffix from wrapping below zero. The space or comma test leaves words that merely end in
    // these letters alone, such as "ABCINC".
    if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
        (name[name.size() - n - 1] == ' ' || name[name.size() - n - 1] == ',')) {
      name.erase(name.size() - n);
      break;
    }
  }
  // Runs whether or not a suffix was found, and removes only the first comma: "A, B" becomes "A
  // B".
  if (const size_t comma = name.find(','); comma != std::string::npos) name.erase(comma, 1);
  // The dot goes before the space, so "Example ." is reduced to "Example". At most one of each is
  // dropped.
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// The site is kept first because the log calls go through m_site. If the policy cannot be opened,
// the attach fails before m_domainDepth is assigned.
long CPICGHTTPHosts::AttachSite(IVeltorContainer* site) {
  m_site.Keep(site);
  m_site.Log(kLogDebug, "Loading http host metering policy configuration");
  CPolicyFile policy;
  if (policy.Open(site, CLSID_PI_CG_HTTP_HOSTS, "HTTPHostPolicy.xml",
                  "Error preparing plugin configuration file. Cant proceed") != KOVA_S_OK)
    return KOVA_E_FAIL;
  // The default of 0, like any negative value, turns trimming off, and hosts are then metered
  // under their full name.
  m_domainDepth = static_cast<int>(GetIntProperty(policy.Policy(), "DomainDepth", 0));
  m_site.Log(kLogDebug, "Attached site to  HTTP Host Plugin");
  return KOVA_S_OK;
}

// Only the site is released; m_domainDepth stays until the next AttachSite reads the policy again.
long CPICGHTTPHosts::DetachSite() {
  m_site.Reset();
  return KOVA_S_OK;
}

long CPICGHTTPHosts::GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long, const char* attribute,
                                     const unsigned char* value, unsigned int length) {
  // The name is checked before the pointers, so an attribute meant for another meter gives
  // KOVA_E_FAIL even when the engine or flow key is null. The match is exact, including case.
  if (!attribute || std::strcmp(attribute, "Host") != 0) return KOVA_E_FAIL;
  if (!engine || !flowKey) return KOVA_E_POINTER;
  std::string key = AttributeText(value, length);
  if (m_domainDepth > 0) {
    size_t at = key.size();
    int dots = 0;
    while (dots < m_domainDepth && at > 0) {
      const size_t dot = key.rfind('.', at - 1);
      if (dot == std::string::npos) break;
      ++dots;
      at = dot;
    }
    // A host with fewer dots than the depth stays whole: "example.com" has one dot, so a depth of
    // 2 does not change it.
    if (dots == m_domainDepth) key.erase(0, at + 1);
  }
  // Cut only after trimming, since cutting first would lose the end of a long host, which is the
  // part the depth setting keeps.
  if (key.size() > kMaxHTTPKey) key.resize(kMaxHTTPKey);
  AttachFlow(engine, flowKey, GUID_GROUP_HTTP_HOSTS, key);
  engine->AddFlowEdges(flowKey, GUID_GROUP_HTTP_HOSTS, key.c_str());
  return KOVA_S_OK;
}

long CPICGHTTPContentTypes::GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long,
                                            const char* attribute, const unsigned char* value, unsigned int length) {
  if (!attribute || std::strcmp(attribute, "Content-Type") != 0) return KOVA_E_FAIL;
  if (!engine || !flowKey) return KOVA_E_POINTER;
  std::string key = AttributeText(value, length);
  // Drops parameters, so "text/html; charset=utf-8" counts as "text/html". Without a semicolon
  // find returns npos and substr keeps the whole value.
  key = key.substr(0, key.find(';'));
  if (key.size() > kMaxHTTPKey) key.resize(kMaxHTTPKey);
  AttachFlow(engine, flowKey, GUID_GROUP_HTTP_CONTENT_TYPES, key);
  engine->UpdateCounter(GUID_GROUP_HTTP_CONTENT_TYPES, key.c_str(), 1, 1);
  engine->AddFlowEdges(flowKey, GUID_GROUP_HTTP_CONTENT_TYPES, key.c_str());
  return KOVA_S_OK;
}

long CPICGHTTPStatusCodes::LoadInitialData(IVeltorContainer* site) {
  if (!site) return KOVA_E_POINTER;
  LogTo(site, kLogInfo, "Loading HTTP Status Code keys ");
  // Labels are attached by group and key, so this needs only the site and no flow.
  for (const auto& [code, label] : kStatusCodes) site->AddKeyLabel(GUID_GROUP_HTTP_STATUS_CODES, code, label, "");
  return KOVA_S_OK;
}

long CPICGTLSOrg::GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long, const char* attribute,
                                  const unsigned char* value, unsigned int length) {
  if (!attribute || std::strcmp(attribute, "TLS:O") != 0) return KOVA_E_FAIL;
  if (!engine || !flowKey) return KOVA_E_POINTER;
  // Normalizing before the cut lets the suffix be recognized at the end. A 46-character name
  // followed by ", Inc." is 52 long and shrinks to 46, which fits; cut to 50 first, it would keep
  // a stray " In".
  std::string key = NormalizeOrg(AttributeText(value, length));
  if (key.size() > kMaxOrgKey) key.resize(kMaxOrgKey);
  AttachFlow(engine, flowKey, GUID_GROUP_TLS_ORGS, key);
  engine->UpdateCounter(GUID_GROUP_TLS_ORGS, key.c_str(), 1, 1);
  engine->AddFlowEdges(flowKey, GUID_GROUP_TLS_ORGS, key.c_str());
  return KOVA_S_OK;
}

long CPICGTLSCipherSuite::LoadInitialData(IVeltorContainer* site) {
  if (!site) return KOVA_E_POINTER;
  for (const auto& [key, label] : kCipherSuites) site->AddKeyLabel(GUID_GROUP_TLS_CIPHERS, key, label, nullptr);
  return KOVA_S_OK;
}

long CPICGTLSCipherSuite::GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long,
                                          const char* attribute, const unsigned char* value, unsigned int length) {
  if (!attribute || std::strcmp(attribute, "TLS:CIPHER") != 0) return KOVA_E_FAIL;
  if (!engine || !flowKey) return KOVA_E_POINTER;
  // Used unaltered, unlike the other keys, because it has to equal a key in kCipherSuites for its
  // label to apply.
  const std::string key = AttributeText(value, length);
  AttachFlow(engine, flowKey, GUID_GROUP_TLS_CIPHERS, key);
  engine->UpdateCounter(GUID_GROUP_TLS_CIPHERS, key.c_str(), 1, 1);
  engine->AddFlowEdges(flowKey, GUID_GROUP_TLS_CIPHERS, key.c_str());
  return KOVA_S_OK;
}

// Serves two attributes with one group, so a CA seen as both root and intermediate has one key
// with two separate counts. AttachFlow is not used, as its traffic would land in the intermediate
// count at meter 0.
long CPICGTLSCA::GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long, const char* attribute,
                                 const unsigned char* value, unsigned int length) {
  if (!attribute) return KOVA_E_FAIL;
  const bool root = std::strcmp(attribute, "TLS:CA:ROOT") == 0;
  if (!root && std::strcmp(attribute, "TLS:CA:INTER") != 0) return KOVA_E_FAIL;
  if (!engine || !flowKey) return KOVA_E_POINTER;
  std::string key = NormalizeOrg(AttributeText(value, length));
  if (key.size() > kMaxCAKey) key.resize(kMaxCAKey);
  engine->UpdateCounter(GUID_GROUP_TLS_CAS, key.c_str(), root ? 1 : 0, 1);
  engine->AddFlowEdges(flowKey, GUID_GROUP_TLS_CAS, key.c_str());
  return KOVA_S_OK;
}

}  // namespace veltor::plugins

using namespace veltor::plugins;

// Ties each component class to its class id. A new meter class needs a line here as well as its
// tables above.
long VeltorRegisterComponents(CVeltorModule& package) {
  package.RegisterComponent<CPICGHTTPHosts>(CLSID_PI_CG_HTTP_HOSTS);
  package.RegisterComponent<CPICGHTTPContentTypes>(CLSID_PI_CG_HTTP_CONTENT_TYPES);
  package.RegisterComponent<CPICGTLSOrg>(CLSID_PI_CG_TLS_ORGS);
  package.RegisterComponent<CPICGTLSCipherSuite>(CLSID_PI_CG_TLS_CIPHERS);
  package.RegisterComponent<CPICGTLSCA>(CLSID_PI_CG_TLS_CA);
  package.RegisterComponent<CPICGHTTPStatusCodes>(CLSID_PI_CG_HTTPSTATUSCODES);
  package.RegisterComponent<CPICGHTTPMethods>(CLSID_PI_CG_HTTPMETHODS);
  return KOVA_S_OK;
}
