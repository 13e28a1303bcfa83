#pragma once
// The interfaces that plug-in components implement and the engine calls, in their virtual order, with the
// plain records that cross the boundary beside them. Every operation returns a result code (KovaBase.h).
// A text handed out through char** is a fresh new[] copy that the caller frees with delete[]; a table
// handed out through ACCPT_T** or VARDEFS_T** is the component's static data, neither copied nor freed.
// bool is one byte, unsigned short 16 bits, int and unsigned 32 bits, long 64 bits.

#include <cstddef>
#include <cstdint>

#include "sdk/KovaBase.h"

class IVeltorContainer;
class IVeltorParseContext;
class IVeltorProtData;
class IVeltorStatsEngine;

// How the parse goes on after the layer a protocol handler decoded.
enum DISPOSITION_CODE_T : int32_t {
  DC_LOOKUP_AP = 0,       // look the access-point value up on this layer's protocol
  DC_LOOKUP_AP_PAIR = 1,  // the same with the first value of the pair, then the second
  DC_NEXT_PROTOCOL = 2,   // the next protocol is named in the parse context
  DC_LAST_LAYER = 3,      // no further layer
};
static_assert(sizeof(DISPOSITION_CODE_T) == 4);

// An access point: a value on a host protocol that selects a client protocol. Published as a static array
// with a separate 16-bit count.
struct ACCPT_T {
  uint32_t flags;       // a non-zero low byte: binds no value, the client is a free client of the host
  uint32_t value;       // host byte order: an Ethernet type, a port, a PPP protocol number
  const IID* protocol;  // GetPrefAPHosts: the host protocol; GetStdAPClients: the client protocol
};
static_assert(sizeof(ACCPT_T) == 16);

// A meter of a counter group or session group. Published as a static array with a separate 16-bit count; a
// null text is stored as an empty text.
struct VARDEFS_T {
  uint32_t index;        // meter number inside the group, from 0
  uint32_t type;         // VRP meter type (2 counter, 4 rate counter, 5 gauge, ...)
  uint16_t topn;         // top keys to keep
  uint16_t bottomn;      // bottom keys to keep
  const char* name;      // short name ("bps")
  const char* description;
  const char* units;
};
static_assert(sizeof(VARDEFS_T) == 40 && offsetof(VARDEFS_T, name) == 16);

// The primary interface of every plug-in component.
class IVeltorPlugin : public IKovaUnknown {
 public:
  // The plug-in keeps the site (normally with AddRef), prepares its policy file through it and reads its
  // settings; non-zero (KOVA_E_FAIL) refuses, and the plug-in is dropped.
  virtual long AttachSite(IVeltorContainer* site) = 0;
  // The site is withdrawn; the plug-in releases what it holds of it.
  virtual long DetachSite() = 0;
  // Short name, name, vendor (fresh texts) and version; KOVA_E_POINTER when any out-pointer is null.
  virtual long GetPluginID(char** shortName, char** name, char** vendor, unsigned int* major,
                           unsigned int* minor) = 0;
};

// A protocol decoder for one layer.
class IVeltorProtHandler : public IKovaUnknown {
 public:
  virtual long GetProtID(IID* protocol, char** name) = 0;
  // Decodes the layer's header into the parse context (header length, next protocol or access-point
  // values) and writes the disposition; KOVA_E_INVALIDARG for a layer too short for its header.
  virtual long GenerateParse(IVeltorProtData* layer, DISPOSITION_CODE_T* disposition,
                             IVeltorParseContext* context) = 0;
};

// A protocol whose payload is dispatched by a value such as a port or an Ethernet type.
class IVeltorAccessPointHost : public IKovaUnknown {
 public:
  // The standard bindings the host brings along; KOVA_E_NOTIMPL when it has none.
  virtual long GetStdAPClients(unsigned short* count, ACCPT_T** records) = 0;
  virtual long GetAPRange(unsigned int* lowest, unsigned int* highest) = 0;
  virtual long GetAPName(char** name) = 0;
  virtual long GetAPHostProtID(IID* protocol) = 0;
};

// A protocol reached through a host's value.
class IVeltorAccessPointClient : public IKovaUnknown {
 public:
  // The host protocols and values on which the client wants to be found.
  virtual long GetPrefAPHosts(unsigned short* count, ACCPT_T** records) = 0;
  virtual long GetAPClientProtID(IID* protocol) = 0;
  // A layer of one of the client's host protocols is offered; *taken set means the client took it.
  virtual long SetupFreeAP(IVeltorProtData* layer, bool* taken) = 0;
};

// A meter of the layers of one protocol.
class IVeltorSimpleCounter : public IKovaUnknown {
 public:
  virtual long GetAttachmentProtID(IID* protocol) = 0;
  // Meters one layer of one datagram; called on the slab's thread.
  virtual long Count(IVeltorStatsEngine* engine, IVeltorProtData* layer) = 0;
  virtual long IsFlowCounter(bool* flowCounter) = 0;
};

// The definition of a counter group or session group; never implemented alone.
class IVeltorGroupHost : public IKovaUnknown {
 public:
  virtual long get_GUID(IID* guid) = 0;
  virtual long get_Name(char** name) = 0;
  virtual long get_Description(char** description) = 0;
  virtual long get_EnableTopN(bool* enable) = 0;
  virtual long get_TopNCount(unsigned short* count) = 0;
  virtual long get_BucketSizeMS(unsigned int* milliseconds) = 0;
  virtual long get_TrackHiWater(unsigned int* mark) = 0;
  virtual long get_TrackLoWater(unsigned int* mark) = 0;
  virtual long GetVariableDefs(unsigned short* count, VARDEFS_T** records) = 0;
  // The group stores its preset keys and labels through IVeltorContainer::AddKeyLabel.
  virtual long LoadInitialData(IVeltorContainer* site) = 0;
  // The resolver (a URSV_ identifier) that turns keys into names; by default none (GUID_NULL).
  virtual long get_ResolverGUID(IID* resolver) {
    if (!resolver) return KOVA_E_POINTER;
    *resolver = IID{};
    return KOVA_S_OK;
  }
};

class IVeltorCounterGroupHost : public IVeltorGroupHost {
 public:
  // The group's traffic table ("APPS"); KOVA_E_NOTIMPL when it has none.
  virtual long get_TrafTableName(char** name) = 0;
};

class IVeltorSessionGroupHost : public IVeltorGroupHost {
 public:
  virtual long get_TimeoutSecs(unsigned int* seconds) = 0;
  virtual long get_SessTableName(char** name) = 0;
  virtual long get_EnableTrafficMonitor(bool* enable) = 0;
  virtual long get_HandshakePackets(unsigned int* packets) = 0;
  virtual long get_HandshakeTimeoutSecs(unsigned int* seconds) = 0;
  virtual long get_ActiveTrackAgeLimit(unsigned int* limit) = 0;
  virtual long get_VolumeCutoffBytes(unsigned int* bytes) = 0;
};

// A meter that turns flow attributes (an HTTP host name, a TLS certificate authority) into counter updates.
class IVeltorFlowMonitor : public IKovaUnknown {
 public:
  virtual long GetFlowProtocol(IID* protocol) = 0;
  virtual long GetFlowProtocolAttribute(char** attribute) = 0;
  virtual long GetFlowCounterType(int* type) = 0;
  // Meters one attribute value; `flowValue` is passed through from the flow record. KOVA_E_FAIL when the
  // attribute is not the one the monitor watches.
  virtual long GetFlowCounters(IVeltorStatsEngine* engine, const char* flowKey, long flowValue,
                               const char* attribute, const unsigned char* value, unsigned int length) = 0;
};

// A receiver of channel broadcasts.
class IVeltorChannelListener : public IKovaUnknown {
 public:
  virtual long OnChannelMessage(const IID& channel, unsigned int length, void* payload) = 0;
  virtual long FlushDeferredMessages() = 0;
  // While on, incoming messages are held until FlushDeferredMessages.
  virtual long SetDeferredMode(bool on) = 0;
};

// A receiver of selected pipeline records; the engine passed is the one bound to the record's datagram. An
// operation the monitor does not serve answers KOVA_E_NOTIMPL.
class IVeltorMessageMonitor : public IKovaUnknown {
 public:
  virtual long OnNewFlow(IVeltorStatsEngine* engine, const char* flowKey) = 0;
  virtual long OnResourceUpdate(IVeltorStatsEngine* engine, const IID* group, const char* key,
                                const char* resource) = 0;
  virtual long OnFlowAttribute(IVeltorStatsEngine* engine, const char* flowKey, const char* attribute,
                               const unsigned char* value, unsigned int length) = 0;
  virtual long OnNewFlowRecord(IVeltorStatsEngine* engine, const char* flowKey, unsigned int bytesAZ,
                               unsigned int bytesZA, unsigned int packetsAZ, unsigned int packetsZA) = 0;
  virtual long OnFlowUpdate(IVeltorStatsEngine* engine, const char* flowKey, int meter, long value) = 0;
};

// The primary interface of a component backed by a script.
class IVeltorScriptProxy : public IKovaUnknown {
 public:
  virtual long GetScriptPath(char** path) = 0;
  // Stores the path and its base name and loads the script with the search path kept beside it;
  // KOVA_E_FAIL when the script does not provide the component's kind.
  virtual long LoadScript(const char* path, const char* searchPath) = 0;
  virtual long GetScriptCLSID(IID* clsid) = 0;
};
