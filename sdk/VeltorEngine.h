#pragma once
// The interfaces the engine implements and hands to plug-in components and script surrogates, in their
// virtual order. The conventions of VeltorPlugin.h hold: result codes, fresh new[] texts through char**,
// int and unsigned 32 bits, long 64 bits. The site and the parse context are counted components; the
// datagram, its layers, the back-end site and the stats engine are lent for one call or one slab, and
// reference counting never frees them.

#include <sys/time.h>

#include "sdk/KovaBase.h"

class IVeltorChannelListener;
class IVeltorDatagram;
class IVeltorStatsEngine;
class CXPlugInContext;  // the engine's plug-in context of a packet pipe, opaque to plug-ins

// The plug-in site. Called on the thread of the slab that owns the plug-in.
class IVeltorContainer : public IKovaUnknown {
 public:
  // Writes to the engine log at a level 0 (most severe) to 9; above 9 is taken as 9. KOVA_E_INVALIDARG for
  // a null message.
  virtual long Log(unsigned int level, const char* message) = 0;
  // A temporary binding of a value on a host protocol to a client protocol; KOVA_E_FAIL when refused.
  virtual long AddTempAccessPoint(const IID& hostProtocol, int value, const IID& clientProtocol) = 0;
  // KOVA_E_FAIL when no temporary binding was ever made.
  virtual long RemoveTempAccessPoint(const IID& hostProtocol, int value) = 0;
  virtual long GetConfigDBPath(char** path) = 0;
  virtual long GetPluginsConfDirectory(char** path) = 0;
  virtual long GetPluginsDataDirectory(char** path) = 0;
  virtual long Reserved1() = 0;
  virtual long Reserved2() = 0;
  // A label and description of a key in the plug-in's key database; KOVA_E_INVALIDARG for a null key.
  virtual long AddKeyLabel(const IID& group, const char* key, const char* label, const char* description) = 0;
  // The plug-in's policy file, copied from its template on first use.
  virtual long GetPluginConfigFile(const IID& clsid, const char* templateName, char** path) = 0;
  // An IPv4 address as a number in host order.
  virtual long IsHomeNetworkIP(unsigned int address, bool* home) = 0;
  // The IPv4 home networks as two fresh new[] arrays of *count entries.
  virtual long GetHomeNetworks(int* count, int** addresses, int** masks) = 0;
  // The configured container identifier, or a hash of the container when none is set.
  virtual long GetContainerID(unsigned long* id) = 0;
  virtual long GetLuaPath(char** path) = 0;
  // Takes a reference on the listener, appends it and gives its index.
  virtual long AddChannelListener(IVeltorChannelListener* listener, int* index) = 0;
  // KOVA_E_INVALIDARG for an index past the end.
  virtual long RemoveChannelListener(int index) = 0;
  // The four bytes of an IPv4 address in network order.
  virtual long IsHomeNetworkIPBytes(const unsigned char* address, bool* home) = 0;
  virtual long GetRunStateDirectory(char** path) = 0;
  // Binds the plug-in's key database to a prepared database file.
  virtual long SetKeyDatabase(const IID& group, const char* path) = 0;
  // The value at a path expression of the engine's configuration file; KOVA_E_INVALIDARG for a null path.
  virtual long GetConfigValue(const char* path, char** value) = 0;
  // A 16-byte IPv6 address.
  virtual long IsHomeNetworkIPv6(const unsigned char* address, bool* home) = 0;
};

// One layer of a datagram. Lent: AddRef and Release do nothing.
class IVeltorProtData : public IKovaUnknown {
 public:
  virtual long GetBuffer(unsigned char** data, int* length) = 0;
  // The enclosing layer's data and length.
  virtual long GetParentBuffer(unsigned char** data, int* length) = 0;
  virtual long GetDatagram(IVeltorDatagram** datagram) = 0;
  // Distance of the layer from the start of the packet.
  virtual long GetOffset(int* offset) = 0;
  // The datagram's length on the wire.
  virtual long GetWireLength(int* length) = 0;
  // KOVA_E_POINTER for a null out-pointer.
  virtual long GetProtocolID(IID* protocol) = 0;
  // Bytes of the wire length beyond the end of this layer.
  virtual long GetTrailingBytes(int* count) = 0;
};

// One packet with its stack of protocol layers. Lent: AddRef and Release do nothing.
class IVeltorDatagram : public IKovaUnknown {
 public:
  virtual long GetTimestamp(unsigned int* seconds, unsigned int* microseconds) = 0;
  virtual long GetPacket(unsigned char** data, unsigned int* captureLength) = 0;
  virtual long GetWireLength(unsigned int* length) = 0;
  virtual long GetCaptureLength(unsigned int* length) = 0;
  virtual long GetLayerCount(unsigned short* count) = 0;
  // The first layer of that protocol; 0 and null when there is none.
  virtual long GetLayer(const IID& protocol, IVeltorProtData** layer) = 0;
  virtual long GetAdapterIndex(unsigned int* index) = 0;
  // Runs the protocol handlers of the pipe's plug-in context layer by layer.
  virtual long Parse(CXPlugInContext* context) = 0;
  // Runs the counters attached to each layer's protocol into the stats engine.
  virtual long Count(CXPlugInContext* context, IVeltorStatsEngine* engine) = 0;
  virtual long GetFlowKey(char* key, int size) = 0;
  // KOVA_E_FAIL for an index not below the layer count.
  virtual long GetLayerAt(int index, IVeltorProtData** layer) = 0;
  // Data and length of the first layer of that protocol; null and 0 when there is none.
  virtual long GetLayerData(const IID& protocol, unsigned char** data, int* length) = 0;
  virtual long SetTimestamp(unsigned int seconds, unsigned int microseconds) = 0;
  // Sets these bits of the datagram's flag word.
  virtual long SetFlags(int bits) = 0;
  virtual long ClearFlags(int bits) = 0;
  // Replaces the packet by a copy of the data; captured and wire length both become `length`.
  virtual long SetPacket(const unsigned char* data, unsigned int length) = 0;
  virtual long SetLinkType(unsigned short type) = 0;
  virtual long SetAdapterIndex(unsigned short index) = 0;
  virtual long SetWireLength(unsigned int length) = 0;
};

// What a protocol handler reports about the layer it decoded. Every getter answers KOVA_E_FAIL when its
// value was not set since the datagram was bound.
class IVeltorParseContext : public IKovaUnknown {
 public:
  // An access-point value (an Ethernet type, a port) that selects the next handler.
  virtual long SetAPValue(int value) = 0;
  virtual long GetAPValue(int* value) = 0;
  // Two candidate values, the lower and the higher port.
  virtual long SetAPValuePair(int first, int second) = 0;
  virtual long GetAPValuePair(int* first, int* second) = 0;
  virtual long SetNextProtocol(const IID& protocol) = 0;
  virtual long GetNextProtocol(IID* protocol) = 0;
  virtual long SetHeaderLength(int length) = 0;
  virtual long GetHeaderLength(int* length) = 0;
  // Bytes after the layer's payload: not supported, KOVA_E_NOTIMPL.
  virtual long SetTrailer(const IID& protocol, unsigned int length) = 0;
  virtual long GetTrailer(int* length) = 0;
  // The bound datagram's capture time.
  virtual long GetTimestamp(long* seconds, long* microseconds) = 0;
};

// The metering entry point. Lent: AddRef and Release do nothing. A group is the GUID of a counter, session,
// alert, resource or full-text group; a key is upper-case hexadecimal key text; a flow key is a session key
// text; a meter is the index inside the group. The current datagram is the one bound while the call runs.
// A hash word is veltor::KeyHashWord of the key (VeltorHash.h).
class IVeltorStatsEngine : public IKovaUnknown {
 public:
  // Keys of 125 characters or more are ignored (result 0).
  virtual long UpdateCounter(const IID& group, const char* key, int meter, long value) = 0;
  virtual long UpdateCounterWithLen(const IID& group, int keyLength, const char* key, int meter, long value) = 0;
  virtual long UpdateCounter2(const IID& group, int keyLength, const char* key, int meter1, long value1,
                              int meter2, long value2) = 0;
  virtual long UpdateCounter3(const IID& group, int keyLength, const char* key, int meter1, long value1,
                              int meter2, long value2, int meter3, long value3) = 0;
  virtual long UpdateCounterN(const IID& group, int keyLength, const char* key, int count, const int* meters,
                              const long* values) = 0;
  virtual long UpdateCounterHashed(const IID& group, unsigned int hashWord, const char* key, int meter,
                                   long value) = 0;
  virtual long UpdateCounterHashed2(const IID& group, unsigned int hashWord, const char* key, int meter1,
                                    long value1, int meter2, long value2) = 0;
  // The current datagram's wire length is the value of the Bytes, One and Bin forms.
  virtual long UpdateCounterBytes(const IID& group, const char* key, int meter) = 0;
  virtual long UpdateCounterOne(const IID& group, int keyLength, const char* key, int meter) = 0;
  virtual long UpdateCounterBin(const IID& group, int keyLength, const unsigned char* key, int meter1,
                                int meter2) = 0;
  virtual long UpdateCounterBin2(const IID& group, int keyLength, const unsigned char* key, int meter1,
                                 int meter2, int meter3) = 0;
  virtual long UpdateCounterBytesHashed(const IID& group, unsigned int hashWord, const char* key, int meter) = 0;
  // KOVA_E_NOTIMPL.
  virtual long Reserved17() = 0;
  virtual long UpdateKeyInfo(const IID& group, const char* key, const char* label, const char* description) = 0;
  virtual long UpdateFlow(const IID& group, const char* flowKey, int meter, long value) = 0;
  // The wire length to the byte meter, 1 to the packet meter.
  virtual long UpdateFlowBytes(const IID& group, const char* flowKey, int byteMeter, int packetMeter) = 0;
  virtual long UpdateFlow2(const IID& group, const char* flowKey, int meter1, long value1, int meter2,
                           long value2) = 0;
  // Does nothing; 0.
  virtual long Reserved22() = 0;
  virtual long SetFlowDurationTV(const IID& group, const char* flowKey, const timeval* first,
                                 const timeval* last) = 0;
  // The window that ends at the current datagram's time and lasts `milliseconds`.
  virtual long SetFlowDuration(const IID& group, const char* flowKey, unsigned int milliseconds) = 0;
  virtual long UpdateFlowDuration(const IID& group, const char* flowKey, int meter, long value, const timeval* first,
                                  const timeval* last) = 0;
  virtual long UpdateFlowDurationMS(const IID& group, const char* flowKey, int meter, long value,
                                    unsigned int milliseconds) = 0;
  virtual long TerminateFlow(const IID& group, const char* flowKey) = 0;
  virtual long SetFlowState(const IID& group, const char* flowKey, int state) = 0;
  // KOVA_E_NOTIMPL.
  virtual long Reserved29() = 0;
  virtual long Reserved30() = 0;
  virtual long Reserved31() = 0;
  virtual long Reserved32() = 0;
  // The current datagram's mark word; 0 when no datagram is bound.
  virtual long GetDatagramMark(int* mark) = 0;
  // Keyed by the current datagram's flow.
  virtual long AddResourceForFlow(const IID& group, const char* resource, const char* label) = 0;
  virtual long AddAlertBL(const IID& group, const char* flowKey, const char* source, int priority,
                          const char* message) = 0;
  // Seconds of the current datagram's time stamp.
  virtual long GetCurrentTime(long* seconds) = 0;
  // Starts a fresh datagram in the slab with the current time stamp and binds it.
  virtual long NewDatagram() = 0;
  // Only in flow reassembly context; keys of more than 64 characters are ignored. `unused` is not read.
  virtual long AddFlowProcCounter(const IID& unused, const char* flowKey, const IID& counterGroup, const char* key,
                                  int meter, int direction) = 0;
  virtual long ResetFlowCounter(const IID& unused, const IID& counterGroup, const char* key) = 0;
  virtual long AddFlowRecord(const char* flowKey, unsigned long bytesAZ, unsigned long bytesZA,
                             unsigned long packetsAZ, unsigned long packetsZA) = 0;
  // Alert key and classification of up to 15 characters; the message is not stored.
  virtual long AddAlertFull(const IID& group, const char* flowKey, const char* alertKey, const char* classification,
                            int priority, const char* message) = 0;
  virtual long TagFlow(const IID& group, const char* flowKey, const char* tag) = 0;
  // Keyed by the current datagram's flow.
  virtual long AddFTSDocument(const IID& group, const char* first, const char* second) = 0;
  // One counter update sent at once as its own pipeline record.
  virtual long UpdateCounterRaw(const IID& group, const char* key, int meter, long value) = 0;
  // A plug-in specific record for the back end; `reserved` is not read.
  virtual long PostMessageBackend(const IID& id, int reserved, const void* data, unsigned long length) = 0;
  virtual long UpdateFlowMX(const IID& group, const char* flowKey, int meter) = 0;
  // Code 3 marks the current datagram; other codes do nothing.
  virtual long SetDisposition(int code) = 0;
  virtual long GetEngineIndex(int* index) = 0;
  // One flow update sent at once as its own pipeline record.
  virtual long UpdateFlowRaw(const IID& group, const char* flowKey, int meter, long value) = 0;
  // Stops stream reassembly of the current flow when its key matches.
  virtual long DisableReassembly(const char* flowKey) = 0;
  virtual long InFlowContext(bool* inFlow) = 0;
  // A broadcast to the channel listeners of the front-end pipes.
  virtual long PostMessageFrontend(const IID& channel, const IID& message, int length, const void* data) = 0;
  virtual long AddResource(const IID& group, const char* key, const char* resource, const char* label) = 0;
  // A threshold-crossing alert; the name has up to 15 characters.
  virtual long AddAlertTCA(const IID& group, int id, const char* name, const char* message) = 0;
  // Copies the engine's name, at most size - 1 characters.
  virtual long GetInstanceID(char* buffer, int size) = 0;
  virtual long AddEdge(const IID& group, const char* key, const IID& otherGroup, const char* otherKey) = 0;
  // Edges between the flow's endpoints and a key.
  virtual long AddFlowEdges(const char* flowKey, const IID& vertexGroup, const char* vertexKey) = 0;
  virtual long SetKeyAttribute(const IID& group, const char* key, const char* attribute, const char* value) = 0;
  virtual long AddFlowAttribute(const char* flowKey, const char* attribute, const char* value) = 0;
  virtual long AddEdgeBidirectional(const IID& group, const char* key, const IID& otherGroup,
                                    const char* otherKey) = 0;
  virtual long AddFlowAuxKey(const IID& group, const char* flowKey, int meter, long value, const char* auxKey) = 0;
  // Alert key, classification and the three signature texts of up to 15 characters each.
  virtual long AddAlertEx(const IID& group, const char* flowKey, const char* alertKey, const char* classification,
                          int priority, const char* tactic, const char* technique, const char* subTechnique) = 0;
};
