#pragma once
// The tuning values of one packet pipeline, read from the "Tuning" section of the probe context's
// configuration file when the processing engine builds the pipeline, with the number of active capture
// profiles (the capture stages the pipeline runs), the packet-store queue checked against the machine's
// memory and the CPU lists checked against its processors. Every value has a default: a missing key, or a
// missing configuration file, gives the default. Read once, then read-only.

#include <cstdint>
#include <string>
#include <vector>

class CPipeTunables {
 public:
  explicit CPipeTunables(const std::string& configFile);

  int m_spongeWindow = 1;               // SpongeWindow: the sponge stage's window
  int m_inflightTokens = 2;             // InflightTokens: workers of each packet-pipeline worker group
  int m_pcapQueueCapacity = 10000;      // PcapQueueCapacity: packet-store chunk queue
  int m_feedbackQueueCapacity = 150000; // FeedbackQueueCapacity as read here (logged)
  int m_inputFilters = 1;               // active capture profiles: one worker group each
  int m_tcpReassFilters = 1;            // TCPReassFilters: TCP reassembly stages per worker group
  int m_fbqDrainChunk = -1;             // FBQDrainChunkSize: group sets the feedback stage meters per slab
  int m_batchBufferBytes = 65536;       // BatchBufferBytes: payload of a batch record
  std::vector<int> m_cpuNet;            // CoreAffinityNet: CPUs of the packet workers
  std::vector<int> m_cpuRaid;           // CoreAffinityRAID: CPU of the packet-store drainer
  std::string m_configFile;
  std::string m_configDB;               // App/ConfigDB
  int64_t m_readTime = 0;               // CLOCK_REALTIME ns when reading finished

  std::string m_cpuNetText, m_cpuRaidText;

  // 400 days: how far after its slice a record's time may lie before the meter input takes it as a bad stamp
  // of a live clock, and how far an import's packet may jump ahead of the one before it before the packets
  // after it must confirm the jump.
  static constexpr int64_t kFarAheadSecs = 34560000;

  // The meter pipes' flush slice in whole seconds: "ZYDASurgeConfig/StatsEngine/SQLInsertThresholdMSecs" (ms,
  // default 60000). A packet pipe's sponge holds its records by it.
  static int32_t ReadSliceLength(const std::string& configFile);
  // Parses "1,,3" into {1, 3}; a CPU at or past `processors` empties the list and logs `what` with the text.
  static std::vector<int> ParseCpuList(const std::string& text, long processors, const char* what);
  // PcapQueueCapacity lowered to 5000 when capacity * grain * 1500 bytes exceed 70 % of `memTotal` bytes,
  // or when the memory is unknown (0).
  static int CheckPacketQueue(int capacity, int grainSize, uint64_t memTotal);
};
