#pragma once
// Frames and slabs for the flow-stage tests: IPv4 TCP and UDP frames built field by field, and a slab of
// its own (probe context in a scratch directory) that runs frames through stages in batches.

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "engine/pipeline/PipeContext.h"
#include "engine/pipeline/WorkerGroup.h"

namespace veltor::flow_test {

struct Seg {
  uint32_t src = 0x0A000001;  // 10.0.0.1
  uint16_t sport = 40000;
  uint32_t dst = 0x0A000002;  // 10.0.0.2
  uint16_t dport = 80;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint8_t flags = 0x10;
  std::string payload;
  Seg Reply() const;  // the addresses and ports swapped, nothing else set
};

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

// The IPv4 header with TCP header and payload (no link header).
std::string TcpPacket(const Seg& s);
std::string UdpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::string& payload);
// An Ethernet frame around an IPv4 packet; `mplsLabels` > 0 puts an MPLS stack in front whose last
// entry is marked bottom (0: none marked when `bottom` is false).
std::string Ethernet(const std::string& ipPacket);
std::string Mpls(const std::string& ipPacket, int labels, bool bottom);

struct Frame {
  std::string bytes;
  int64_t seconds = 1000;
  int64_t microseconds = 0;
  int linkType = 1;
  uint32_t wireExtra = 0;  // wire length = captured + this
  uint32_t flags = 0;      // datagram flags to set
};

// What a datagram looked like after the stages ran.
struct Seen {
  uint32_t flags;
  uint32_t flowFlags;
  std::vector<std::vector<unsigned char>> records;  // copies of the pending records
  std::string bytes;                                // the frame after the stages
  // The meter updates pending on the datagram: (slot of the active GUID table, key, meter) -> value.
  std::map<std::tuple<int, std::string, int>, int64_t> meters;
  uint32_t meterDrops = 0;  // updates the datagram's accumulator had no room for
};

// A probe context with the given settings ("Reassembly/TCPFlowTrack/HiWater" -> "10") and one slab.
class FlowSlab {
 public:
  explicit FlowSlab(const std::map<std::string, std::string>& settings = {});
  ~FlowSlab();
  const std::string& ConfigPath() const;
  // Runs the frames through the stages, at most `batch` per slab; what each datagram looked like after.
  // `endOfInput` marks the last slab as the end of the input (the slab keeps the mark).
  std::vector<Seen> Run(const std::vector<newpipe::filter*>& stages, const std::vector<Frame>& frames,
                        size_t batch = 32, bool endOfInput = false);
  // Each batch of frames as a slab of its own (the last one marked as the end of the input), given out in
  // order by an input stage to `workers` threads of a real worker group that run `stages` after it; what each
  // datagram looked like after, in input order.
  std::vector<Seen> RunOnWorkers(const std::vector<newpipe::filter*>& stages,
                                 const std::vector<std::vector<Frame>>& batches, int workers);
  // The stage's counters in the slab's statistics file, by name.
  std::map<std::string, uint64_t> Page(const char* stage, const FilterStatField* fields);
  veltor::packetpipe::CPipeContext& Slab();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

// A parallel stage that holds every slab but the last one (the end of the input) until the last has passed,
// so that on several workers the last slab reaches the next stage first unless that stage keeps the take
// order. Waits at most a minute.
class LastSlabFirst : public newpipe::filter {
 public:
  LastSlabFirst() : filter(parallel) {}
  void* operator()(void* item) override;

 private:
  std::mutex m_mutex;
  std::condition_variable m_passed;
  bool m_lastPassed = false;
};

// Type, meter and value of a session-group record (PM_SESSION_GROUP_UPDATE_STAT), or false.
bool SessionRecord(const std::vector<unsigned char>& record, int* meter, uint64_t* value);
uint16_t RecordType(const std::vector<unsigned char>& record);

}  // namespace veltor::flow_test

namespace veltor::flow_test {

// One raw-IP datagram of its own (for the flow-record tests), with pointers at its headers.
class Packet {
 public:
  explicit Packet(const std::string& ipPacket, int64_t seconds = 1000, int64_t microseconds = 0,
                  const CActiveGuidTable* meters = nullptr);
  explicit Packet(const Seg& s, int64_t seconds = 1000) : Packet(TcpPacket(s), seconds) {}
  ~Packet();
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  CXDatagram* d;
  unsigned char* ip;
  unsigned char* tcp;
  uint64_t payload;
};

}  // namespace veltor::flow_test
