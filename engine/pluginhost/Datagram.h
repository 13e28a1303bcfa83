#pragma once
// One captured frame and its stack of protocol layers. Constructed in place in a fixed block (the pipe
// context's pool or a scalable-allocator block of kBlockSize bytes), never with plain new. Layers are members
// and the walk, the meter run and the accessors allocate nothing. Lent to plug-ins: AddRef/Release do nothing.
// One worker thread at a time; no locks.

#include <pcap/pcap.h>

#include <cstdint>
#include <vector>

#include "engine/metering/MeterAccumulator.h"
#include "engine/pluginhost/RecordList.h"
#include "engine/pluginhost/ProtocolTables.h"
#include "sdk/VeltorEngine.h"

class CXDatagram;

class CDProtData final : public IVeltorProtData {
 public:
  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  long QueryInterface(const IID& iid, void** out) override;
  long GetBuffer(unsigned char** data, int* length) override;
  // The layer below; null and 0 for the outermost layer.
  long GetParentBuffer(unsigned char** data, int* length) override;
  long GetDatagram(IVeltorDatagram** datagram) override;
  long GetOffset(int* offset) override;
  long GetWireLength(int* length) override;
  long GetProtocolID(IID* protocol) override;
  // Never below 0, also when the capture holds bytes the wire length does not count.
  long GetTrailingBytes(int* count) override;

  IID m_protocol{};
  unsigned char* m_data = nullptr;
  uint32_t m_length = 0;
  CXDatagram* m_datagram = nullptr;
};

class CXDatagram final : public IVeltorDatagram {
 public:
  static constexpr size_t kBlockSize = 103000;
  static constexpr int kMaxLayers = 6;
  static constexpr uint32_t kPresent = 0x00000001;
  static constexpr uint32_t kBaseFlag = 0x00000100;
  static constexpr uint32_t kNoDelivery = 0x00002000;
  static constexpr uint32_t kEmpty = 0x00004000;
  static constexpr uint32_t kSkipMeters = 0x00010000;
  // Flow stages: the size marks of a flow above 10,240 / 102,400 / 1,048,576 / 10,485,760 bytes (each
  // includes the ones below) and the flow-key hash stored in m_flowHash.
  static constexpr uint32_t kFlowSize10K = 0x00020000;
  static constexpr uint32_t kFlowSize100K = 0x00060000;
  static constexpr uint32_t kFlowSize1M = 0x000E0000;
  static constexpr uint32_t kFlowSize10M = 0x001E0000;
  static constexpr uint32_t kFlowHashPresent = 0x00800000;
  static constexpr uint32_t kFcsAllowance = 0x01000000;
  static constexpr uint32_t kOwnsPacket = 0x10000000;
  static constexpr uint32_t kPoolCell = 0x40000000;

  // Inline places for the first records: a datagram is built anew per packet (RecordList.h).
  using RecordList = CRecordList;

  // Over a captured frame. The datagram takes the packet data as its own (scalable allocator): a caller that
  // lends memory clears kOwnsPacket (or borrows a ring frame).
  // `activeGuids` is the slab's table, which keys the meter accumulator.
  CXDatagram(int linkType, int adapterIndex, uint32_t captureFlags, const pcap_pkthdr& header,
             unsigned char* packet, const CActiveGuidTable* activeGuids = nullptr);
  // Without a frame; the creator sets packet, time and link type through the operations.
  explicit CXDatagram(const CActiveGuidTable* activeGuids = nullptr);
  ~CXDatagram() override;
  CXDatagram(const CXDatagram&) = delete;
  CXDatagram& operator=(const CXDatagram&) = delete;

  unsigned int AddRef() override { return 0; }
  unsigned int Release() override { return 0; }
  long QueryInterface(const IID& iid, void** out) override;
  long GetTimestamp(unsigned int* seconds, unsigned int* microseconds) override;
  long GetPacket(unsigned char** data, unsigned int* captureLength) override;
  long GetWireLength(unsigned int* length) override;
  long GetCaptureLength(unsigned int* length) override;
  long GetLayerCount(unsigned short* count) override;
  long GetLayer(const IID& protocol, IVeltorProtData** layer) override;
  long GetAdapterIndex(unsigned int* index) override;
  long Parse(CXPlugInContext* context) override;
  long Count(CXPlugInContext* context, IVeltorStatsEngine* engine) override;
  // KOVA_E_INVALIDARG, writing nothing past `size`, for a buffer that cannot hold the longest key.
  long GetFlowKey(char* key, int size) override;
  long GetLayerAt(int index, IVeltorProtData** layer) override;
  long GetLayerData(const IID& protocol, unsigned char** data, int* length) override;
  long SetTimestamp(unsigned int seconds, unsigned int microseconds) override;
  long SetFlags(int bits) override;
  long ClearFlags(int bits) override;
  long SetPacket(const unsigned char* data, unsigned int length) override;
  long SetLinkType(unsigned short type) override;
  long SetAdapterIndex(unsigned short index) override;
  long SetWireLength(unsigned int length) override;

  // The walk and the meter run over explicit tables; Parse and Count use those of the plug-in context.
  // Walks the layers from `linkHeader` bytes into the frame (a link header no handler reads).
  long Walk(const IID& baseProtocol, CProtocolTables& tables, uint32_t linkHeader = 0);
  long CountLayers(const CProtocolTables& tables, IVeltorStatsEngine* engine);

  uint32_t GetHeaderBytes() const;
  // IPv4 addresses and TCP/UDP ports in host order from the raw frame; all 0 when the frame holds no whole
  // IPv4 header with its ports.
  void GetFlowTuple(uint32_t* source, uint16_t* sourcePort, uint32_t* destination, uint16_t* destinationPort) const;
  CDProtData* FindLayer(const IID& protocol);
  void FreeRecords();
  void ReleaseResources();
  // Prefetches, for writing, the lines of a block that a construction over a captured frame writes: the packet
  // fields before the layers, and from the layer count through the accumulator's head (a hint; nothing relies
  // on it being exact).
  static void PrefetchConstruction(const unsigned char* block);
  // The captured bytes as a hex dump on standard output, for debugging.
  void DumpPacket() const;

  uint32_t Flags() const { return m_flags; }
  int LayerCount() const { return m_layerCount; }
  const CDProtData& Layer(int i) const { return m_layers[i]; }
  uint16_t LinkType() const { return m_linkType; }
  uint32_t Mark() const { return m_mark; }
  RecordList& Records() { return m_records; }
  CMeterAccumulator& Meters() { return m_meters; }
  // Borrowed ring memory: `status` is handed `releaseValue` when the datagram lets go of the frame.
  void BorrowRingFrame(volatile uint32_t* status, uint32_t releaseValue);

  // Packet-header layout first: the constructor copies a pcap header's values into these.
  uint64_t m_seconds = 0;
  uint64_t m_microseconds = 0;
  uint32_t m_captureLength = 0;
  uint32_t m_wireLength = 0;
  uint16_t m_linkType = 0;
  uint16_t m_adapterIndex = 0;
  uint32_t m_captureFlags = 0;
  unsigned char* m_packet = nullptr;
  // Written by the flow stages: the flow-key hash (valid with kFlowHashPresent), shared by the shards of one
  // pipeline, and a copy of the TCP flow's flags.
  uint32_t m_flowHash = 0;
  uint32_t m_flowFlags = 0;
  // Where the first TCP flow stage that walked the frame found its IPv4 and TCP headers (frame offsets), so
  // the later ones need no walk: m_tcpAt 0 when not walked yet, kNoTCPFrame when the frame holds none.
  static constexpr uint16_t kNoTCPFrame = 0xFFFF;
  uint16_t m_ipAt = 0;
  uint16_t m_tcpAt = 0;
  // The IPv4 TCP flow key of those headers (41 characters), once a TCP flow stage wrote it; empty until then.
  static constexpr size_t kFlowKeyBytes = 42;
  char m_flowKey[kFlowKeyBytes] = {};
  // For a changed frame, whose headers the flow stages look for again.
  void ForgetFlowFrame() {
    m_tcpAt = 0;
    m_flowKey[0] = '\0';
  }

 private:
  // Made by the walk as it adds each layer, so that a datagram's construction (in the serial capture stage)
  // writes none of their lines; only the first m_layerCount are made.
  union {
    CDProtData m_layers[kMaxLayers];
  };
  int32_t m_layerCount = 0;
  uint32_t m_flags = 0;
  uint32_t m_mark = 0;
  volatile uint32_t* m_ringFrame = nullptr;
  uint32_t m_ringRelease = 0;
  RecordList m_records;
  CMeterAccumulator m_meters;  // last: it fills the rest of the block
};

static_assert(sizeof(CXDatagram) <= CXDatagram::kBlockSize);
