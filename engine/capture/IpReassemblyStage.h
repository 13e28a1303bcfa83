#pragma once
// The IP fragment reassembly stage, right after the capture stage: IPv4 fragments of a slab go into the
// fragment table and out of metering (kSkipMeters), each datagram they complete joins the end of the slab as
// a whole Ethernet frame, and the slab's bytes, packets and fragments are metered under "ipfrag". One stage
// object may serve the worker groups of several capture stages: it holds its own mutex around each call.
// While it reassembles it takes each group's slabs in take order (the table's prunes follow the capture).

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/capture/IpReassembly.h"
#include "engine/metering/ActiveGuidTable.h"
#include "engine/pipeline/GenericStages.h"
#include "sdk/KovaIID.h"

namespace veltor::packetpipe {

class CFilterIPReass : public CPacketFilter {
 public:
  enum class Mode { kReassemble = 0, kDisabled = 1, kMetricsOnly = 2 };

  static constexpr const char* kPage = "IPReass";
  static const FilterStatField kFields[];
  enum Field { kTotal, kFragmented, kReassembled, kPrunes, kTableSize, kQueuedKeys, kDropped };
  // The aggregate counter group and its meters.
  static const IID kAggregateGroup;  // {393B5EBC-AB41-4387-8F31-8077DB917336}
  static constexpr int kMeterBytes = 0, kMeterPackets = 1, kMeterFragments = 9;
  // Flag of a datagram that reassembly built.
  static constexpr uint32_t kBuiltByReassembly = 0x00200000;

  // Reads "Reassembly/IPDefrag" (Enabled, HiWater, LoWater) and loads the stage's active-GUID table from the
  // configuration; invalid settings disable the stage (logged).
  explicit CFilterIPReass(const std::string& configPath);
  // The same with the settings given, for tests and tools; `configPath` still keys the active-GUID table.
  CFilterIPReass(const std::string& configPath, Mode mode, int hiWater, int loWater);
  const char* name() const override { return kPage; }
  CPipeContext* Process(CPipeContext& slab) override;

  Mode GetMode() const { return m_mode; }
  const CIpFragmentTable& Table() const { return m_table; }

 private:
  // The fragment step for one datagram; the datagram it completes, or null.
  CXDatagram* Step(CXDatagram& datagram, uint64_t* page);
  CXDatagram* BuildDatagram(const CXDatagram& completing, unsigned char* frame, uint32_t length);
  struct Settings {
    Mode mode;
    int hiWater;
    int loWater;
  };
  static Settings ReadSettings(const std::string& configPath);
  CFilterIPReass(const std::string& configPath, const Settings& settings);

  std::mutex m_mutex;
  Mode m_mode = Mode::kDisabled;
  CIpFragmentTable m_table;
  uint32_t m_bytes = 0;
  uint32_t m_packets = 0;
  uint32_t m_fragments = 0;
  CActiveGuidTable m_activeGuids;
};

}  // namespace veltor::packetpipe
