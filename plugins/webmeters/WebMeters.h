#pragma once
// libwebmeters: counter groups fed by the reassembly stage's HTTP and TLS flow processors. The flow monitors
// take one attribute value of a flow (a header, a certificate name, the chosen cipher suite), attach the
// flow's traffic to the value's key and add hits and edges; the status-code and method groups are definitions
// that the HTTP flow processor counts into.

#include <string>

#include "plugins/frame/GroupComponent.h"

namespace veltor::plugins {

extern const GroupTable kHTTPHostsGroup, kHTTPContentTypesGroup, kHTTPStatusCodesGroup, kHTTPMethodsGroup,
    kTLSOrgsGroup, kTLSCiphersGroup, kTLSCAsGroup;
extern const GroupComponentId kHTTPHostsId, kHTTPContentTypesId, kHTTPStatusCodesId, kHTTPMethodsId, kTLSOrgsId,
    kTLSCiphersId, kTLSCAsId;

// The value as text: up to its zero byte and never past `length`.
std::string AttributeText(const unsigned char* value, unsigned int length);
// An organisation or authority name without its company suffix (", Inc.", " INC" ... as the last word), its
// first comma and a final "." and space.
std::string NormalizeOrg(std::string name);

// A flow monitor of one group: the protocol and attribute it answers, and the counter type.
struct MonitorAnswer {
  const IID* protocol;
  const char* attribute;
  int counterType;
};

template <const GroupTable& Table, const GroupComponentId& Id, const MonitorAnswer& Answer>
class CPIFlowMonitorGroup : public CPIGroupComponent<Table, Id>, public IVeltorFlowMonitor {
 public:
  long GetFlowProtocol(IID* protocol) override { return PutValue(protocol, *Answer.protocol); }
  long GetFlowProtocolAttribute(char** attribute) override { return PutText(attribute, Answer.attribute); }
  long GetFlowCounterType(int* type) override { return PutValue(type, Answer.counterType); }
};

// The TLS groups log their attach through the given site and keep none.
#define VELTOR_TLS_ATTACH(line)                               \
  long AttachSite(IVeltorContainer* site) override {          \
    LogTo(site, kLogDebug, line);                             \
    return KOVA_S_OK;                                         \
  }                                                           \
  long DetachSite() override { return KOVA_E_NOTIMPL; }

#define VELTOR_MONITOR_GROUP_MAP(cls, table)                                          \
  BEGIN_KOVA_MAP(cls)                                                                 \
  KOVA_INTERFACE_ENTRY(IVeltorPlugin)                                                 \
  KOVA_INTERFACE_ENTRY_IID(IID_IVeltorCounterGroupHost, CCounterGroupHostImpl<table>) \
  KOVA_INTERFACE_ENTRY(IVeltorFlowMonitor)                                            \
  KOVA_INTERFACE_ENTRY(IKovaClassFactory)                                             \
  END_KOVA_MAP()

extern const MonitorAnswer kHostsAnswer, kContentTypesAnswer, kTLSOrgsAnswer, kTLSCiphersAnswer, kTLSCAsAnswer;

class CPICGHTTPHosts : public CPIFlowMonitorGroup<kHTTPHostsGroup, kHTTPHostsId, kHostsAnswer> {
 public:
  VELTOR_MONITOR_GROUP_MAP(CPICGHTTPHosts, kHTTPHostsGroup)
  long AttachSite(IVeltorContainer* site) override;
  // Releases the site, so that a context's end frees its container.
  long DetachSite() override;
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowValue, const char* attribute,
                       const unsigned char* value, unsigned int length) override;

 private:
  int m_domainDepth = 0;
};

class CPICGHTTPContentTypes : public CPIFlowMonitorGroup<kHTTPContentTypesGroup, kHTTPContentTypesId,
                                                         kContentTypesAnswer> {
 public:
  VELTOR_MONITOR_GROUP_MAP(CPICGHTTPContentTypes, kHTTPContentTypesGroup)
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowValue, const char* attribute,
                       const unsigned char* value, unsigned int length) override;
};

class CPICGHTTPStatusCodes : public CPIGroupComponent<kHTTPStatusCodesGroup, kHTTPStatusCodesId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGHTTPStatusCodes, kHTTPStatusCodesGroup)
  long LoadInitialData(IVeltorContainer* site) override;
};

class CPICGHTTPMethods : public CPIGroupComponent<kHTTPMethodsGroup, kHTTPMethodsId> {
 public:
  VELTOR_GROUP_COMPONENT_MAP(CPICGHTTPMethods, kHTTPMethodsGroup)
  long LoadInitialData(IVeltorContainer*) override { return KOVA_S_OK; }
};

class CPICGTLSOrg : public CPIFlowMonitorGroup<kTLSOrgsGroup, kTLSOrgsId, kTLSOrgsAnswer> {
 public:
  VELTOR_MONITOR_GROUP_MAP(CPICGTLSOrg, kTLSOrgsGroup)
  VELTOR_TLS_ATTACH("Attached site to SSL/TLS Org Plugin")
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowValue, const char* attribute,
                       const unsigned char* value, unsigned int length) override;
};

class CPICGTLSCipherSuite : public CPIFlowMonitorGroup<kTLSCiphersGroup, kTLSCiphersId, kTLSCiphersAnswer> {
 public:
  VELTOR_MONITOR_GROUP_MAP(CPICGTLSCipherSuite, kTLSCiphersGroup)
  VELTOR_TLS_ATTACH("Attached site to SSL/TLS Cipher Plugin")
  long LoadInitialData(IVeltorContainer* site) override;
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowValue, const char* attribute,
                       const unsigned char* value, unsigned int length) override;
};

class CPICGTLSCA : public CPIFlowMonitorGroup<kTLSCAsGroup, kTLSCAsId, kTLSCAsAnswer> {
 public:
  VELTOR_MONITOR_GROUP_MAP(CPICGTLSCA, kTLSCAsGroup)
  VELTOR_TLS_ATTACH("Attached site to SSL/TLS CA Plugin")
  long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowValue, const char* attribute,
                       const unsigned char* value, unsigned int length) override;
};

}  // namespace veltor::plugins
